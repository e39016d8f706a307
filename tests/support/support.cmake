# The shared test fixtures: the WPG file builder and the plain reference
# models (record walk, packet encoder and decoder, seeded random source).  They
# depend on nothing of the filter, so the tests, the fuzz targets and the
# benchmarks all link this one copy; each of them includes this file and the
# first one defines the library.
include_guard(GLOBAL)

add_library(wpgtest_support STATIC ${CMAKE_CURRENT_LIST_DIR}/wpg_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reference_model.cpp)
target_include_directories(wpgtest_support PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(wpgtest_support PRIVATE ${WPGFLT_WARNINGS})
