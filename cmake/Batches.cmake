# What the layers' and the tests' source batches share: which sources go into batches, how they
# split, and how a batch file is written.

# The sources of ARGN whose path from the project root is not in the list named `unbatched`, sorted.
function(velmora_batchable_sources out unbatched)
  set(batched)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel IN_LIST ${unbatched})
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(SORT batched)
  set(${out} ${batched} PARENT_SCOPE)
endfunction()

# Splits `n` sources into batches of at most `size`, and at least two so two cores both have work;
# sizes differ by at most one. `out` gets a "first-end" range per batch.
function(velmora_batch_ranges out n size)
  math(EXPR count "(${n} + ${size} - 1) / ${size}")
  if(count LESS 2)
    set(count 2)
  endif()
  set(ranges)
  math(EXPR last "${count} - 1")
  foreach(b RANGE ${last})
    math(EXPR first "${b} * ${n} / ${count}")
    math(EXPR end "(${b} + 1) * ${n} / ${count}")
    list(APPEND ranges "${first}-${end}")
  endforeach()
  set(${out} ${ranges} PARENT_SCOPE)
endfunction()

# Written only when it changes, so a new configure does not compile every batch again.
function(velmora_write_batch file content)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
endfunction()
