find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets OpenGL OpenGLWidgets Concurrent Network Sql Svg Test)
# Qt's test library gives every user the build and source folders as absolute-path defines, for
# QFINDTESTDATA, which nothing here uses. Those defines would make the compiler cache miss every
# test file in a checkout of another folder.
set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)

# Debian's VTK configuration fails without MPI's C component found first.
find_package(MPI COMPONENTS C)
find_package(VTK 9.1 REQUIRED COMPONENTS
  CommonCore CommonDataModel CommonMath CommonExecutionModel CommonTransforms
  RenderingCore RenderingOpenGL2 RenderingImage RenderingVolume RenderingVolumeOpenGL2
  InteractionStyle FiltersCore FiltersGeneral IOImage ImagingCore)

find_package(GDCM 3.0 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ZLIB REQUIRED)
# libjpeg-turbo reads JPEG streams through to their end before GDCM decodes them.
find_package(JPEG REQUIRED)
# The library's large reads go through the Qt driver's own SQLite handle.
find_package(SQLite3 REQUIRED)

# GDCM's exported targets are named after their libraries.
set(VELMORA_GDCM_LIBS gdcmMSFF gdcmDSED gdcmCommon gdcmDICT gdcmIOD)
