# Finds the R installation on PATH and the headers and libraries of Rcpp,
# RcppArmadillo, BH and RInside, and defines corvel_embed_r(TARGET), which
# compiles TARGET against the core in src/ and links it with R and RInside.
# Included by the C++ unit tests, the fuzz target and the benchmark, so all
# three build the core the way R CMD INSTALL does.

find_program(R_EXECUTABLE R REQUIRED)
find_program(RSCRIPT_EXECUTABLE Rscript REQUIRED)

function(r_query out)
  execute_process(COMMAND ${ARGN}
                  OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(r_package_dir out pkg sub)
  r_query(value ${RSCRIPT_EXECUTABLE} --vanilla -e
          "cat(system.file('${sub}', package = '${pkg}'))")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

r_query(R_HOME ${R_EXECUTABLE} RHOME)
r_query(R_INCLUDE_DIR ${RSCRIPT_EXECUTABLE} --vanilla -e "cat(R.home('include'))")
r_query(R_CXX ${R_EXECUTABLE} CMD config CXX)
r_query(R_LAPACK_LIBS ${R_EXECUTABLE} CMD config LAPACK_LIBS)
r_query(R_BLAS_LIBS ${R_EXECUTABLE} CMD config BLAS_LIBS)
r_query(R_FLIBS ${R_EXECUTABLE} CMD config FLIBS)
r_package_dir(RCPP_INCLUDE_DIR Rcpp include)
r_package_dir(RCPPARMADILLO_INCLUDE_DIR RcppArmadillo include)
r_package_dir(BH_INCLUDE_DIR BH include)
r_package_dir(RINSIDE_INCLUDE_DIR RInside include)
r_package_dir(RINSIDE_LIB_DIR RInside lib)

foreach(dir RCPP_INCLUDE_DIR RCPPARMADILLO_INCLUDE_DIR RINSIDE_INCLUDE_DIR RINSIDE_LIB_DIR)
  if(NOT IS_DIRECTORY "${${dir}}")
    message(FATAL_ERROR "${dir} not found: is the R package installed?")
  endif()
endforeach()

# The language standard R compiles the package with (e.g. -std=gnu++14), so
# code that builds here also builds under R CMD INSTALL.
if(R_CXX MATCHES "-std=(gnu|c)\\+\\+([0-9]+)")
  set(CMAKE_CXX_STANDARD ${CMAKE_MATCH_2})
  if(CMAKE_MATCH_1 STREQUAL "gnu")
    set(CMAKE_CXX_EXTENSIONS ON)
  else()
    set(CMAKE_CXX_EXTENSIONS OFF)
  endif()
else()
  set(CMAKE_CXX_STANDARD 14)
endif()
set(CMAKE_CXX_STANDARD_REQUIRED ON)

find_library(LIBR R PATHS "${R_HOME}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(LIBRINSIDE RInside PATHS "${RINSIDE_LIB_DIR}" NO_DEFAULT_PATH REQUIRED)

separate_arguments(R_LAPACK_LIBS UNIX_COMMAND "${R_LAPACK_LIBS}")
separate_arguments(R_BLAS_LIBS UNIX_COMMAND "${R_BLAS_LIBS}")
separate_arguments(R_FLIBS UNIX_COMMAND "${R_FLIBS}")

set(CORVEL_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../../src")

# The core shares its per-row work among threads through OpenMP, as the
# package does with R's SHLIB_OPENMP_CXXFLAGS; without OpenMP it runs on one.
find_package(OpenMP COMPONENTS CXX)

function(corvel_embed_r target)
  file(GLOB corvel_sources CONFIGURE_DEPENDS "${CORVEL_SRC_DIR}/*.cpp")
  list(FILTER corvel_sources EXCLUDE REGEX "RcppExports\\.cpp$")
  target_sources(${target} PRIVATE ${corvel_sources})
  target_include_directories(${target} PRIVATE "${CORVEL_SRC_DIR}")
  # Third-party headers are SYSTEM includes: their warnings are not ours.
  target_include_directories(${target} SYSTEM PRIVATE
    "${R_INCLUDE_DIR}"
    "${RCPP_INCLUDE_DIR}"
    "${RCPPARMADILLO_INCLUDE_DIR}"
    "${RINSIDE_INCLUDE_DIR}")
  # On Debian BH ships no headers of its own; Boost then comes from /usr/include.
  if(IS_DIRECTORY "${BH_INCLUDE_DIR}")
    target_include_directories(${target} SYSTEM PRIVATE "${BH_INCLUDE_DIR}")
  endif()
  if(OpenMP_CXX_FOUND)
    target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
  endif()
  target_link_libraries(${target} PRIVATE
    "${LIBRINSIDE}"
    "${LIBR}"
    ${R_LAPACK_LIBS} ${R_BLAS_LIBS} ${R_FLIBS})
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "${R_HOME}/lib;${RINSIDE_LIB_DIR}")
endfunction()
