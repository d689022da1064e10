# The test programs' precompiled header (clang): the system headers most test files include, parsed
# once for every test and benchmark program instead of once in every batch (a third of a test
# batch's compile).
#
# It is compiled from gtest's own header, with the other headers included by name, so it names no
# file of the checkout: a header the compiler cache made in another checkout, since removed, still
# loads here. (CMake's precompiled headers name the build folder's copy of the header list, which a
# compile in any other checkout would then find missing.) Clang writes no time stamp into it, and
# the cache hashes its contents (CCACHE_SLOPPINESS in scripts/common.sh), so other checkouts take
# both it and the compiles that read it from the cache.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(velmora_test_pch_default ON)
else()
  set(velmora_test_pch_default OFF)
endif()
option(VELMORA_TEST_PCH "Precompile the system headers of the test and benchmark programs (clang)"
  ${velmora_test_pch_default})

set(VELMORA_TEST_PCH_HEADERS
  algorithm array atomic cmath cstring functional limits map memory optional set stdexcept string vector
  QApplication QCoreApplication QDir QFile QFileInfo QHash QImage QJsonArray QJsonDocument QJsonObject
  QLabel QLineEdit QMouseEvent QMutex QProcess QPromise QPushButton QRegularExpression QSettings QSlider
  QStandardPaths QString QStringList QTemporaryDir QTest QThread QTimer QToolButton QUuid
  QtConcurrent/QtConcurrent
  vtkImageData.h vtkPointData.h vtkSmartPointer.h
  gdcmReader.h)

# `flags`: the compile options of the programs that will read it; their defines must be the same
# too, which linking velmora_testsupport gives (clang refuses a header built with other ones).
function(velmora_test_pch_define flags)
  if(NOT VELMORA_TEST_PCH)
    return()
  endif()
  find_file(VELMORA_GTEST_HEADER gtest/gtest.h REQUIRED)
  set_source_files_properties(${VELMORA_GTEST_HEADER} PROPERTIES LANGUAGE CXX)
  # An object library of one compile whose "object" is the precompiled header; nothing links it.
  add_library(velmora_test_pch OBJECT ${VELMORA_GTEST_HEADER})
  target_link_libraries(velmora_test_pch PRIVATE velmora_testsupport)
  set(options ${flags} -x c++-header "SHELL:-Xclang -emit-pch" "SHELL:-Xclang -fno-pch-timestamp"
    -fpch-instantiate-templates)
  foreach(header IN LISTS VELMORA_TEST_PCH_HEADERS)
    list(APPEND options "SHELL:-include ${header}")
  endforeach()
  target_compile_options(velmora_test_pch PRIVATE ${options})
  # The object's path, for the compiles that must run again when it changes.
  set_property(GLOBAL PROPERTY VELMORA_TEST_PCH_FILE
    "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/velmora_test_pch.dir${VELMORA_GTEST_HEADER}.o")
endfunction()

# Makes `target` (a test or benchmark program compiled with the flags given above) read the header.
function(velmora_test_pch_use target)
  if(NOT TARGET velmora_test_pch)
    return()
  endif()
  get_property(file GLOBAL PROPERTY VELMORA_TEST_PCH_FILE)
  target_compile_options(${target} PRIVATE "SHELL:-include-pch ${file}")
  add_dependencies(${target} velmora_test_pch)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "^\\$<")
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${file})
endfunction()
