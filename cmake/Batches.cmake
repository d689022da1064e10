# What the layers' and the tests' source batches share: which sources go into batches, how they
# split, and how a batch file is written.

# Sets `out_sources` to the sources of ARGN whose path from the project root is not in the list
# named `unbatched`, sorted, and `out_batches` to those sources in batches of at most `size`, each
# batch one item whose sources are joined by "|". Both stay empty when fewer than two sources are
# left, as one gains nothing from a batch. There are at least two batches, so two cores both have
# work; sizes differ by at most one.
function(velmora_plan_batches out_sources out_batches unbatched size)
  set(batched)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel IN_LIST ${unbatched})
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(SORT batched)
  list(LENGTH batched n)
  set(batches)
  if(n LESS 2)
    set(batched)
  else()
    math(EXPR count "(${n} + ${size} - 1) / ${size}")
    if(count LESS 2)
      set(count 2)
    endif()
    math(EXPR last "${count} - 1")
    foreach(b RANGE ${last})
      math(EXPR first "${b} * ${n} / ${count}")
      math(EXPR length "(${b} + 1) * ${n} / ${count} - ${first}")
      list(SUBLIST batched ${first} ${length} batch)
      list(JOIN batch "|" batch)
      list(APPEND batches "${batch}")
    endforeach()
  endif()
  set(${out_sources} ${batched} PARENT_SCOPE)
  set(${out_batches} ${batches} PARENT_SCOPE)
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
