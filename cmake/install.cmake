# `cmake --install` of the C++ library: the public headers under
# include/zorlo/, the static library and the CMake package zorlo, whose target
# zorlo::zorlo carries the include directory, C++17 and the thread library.
# Everything here is the component "development"; the Python wheel leaves it out.
include(CMakePackageConfigHelpers)

# The headers a program includes; the others stay inside the library.
# The headers a program includes: each at src/ forwards to its layer's header,
# and the installed tree keeps the layers' folders, since the headers include
# each other by relative paths. The other headers stay inside the library.
set(ZORLO_PUBLIC_HEADERS
  src/zorlo.hpp
  src/kernels.hpp
  src/plan.hpp
  src/math.hpp
  src/chebyshev_approx.hpp
  src/thread_pool.hpp)
set(ZORLO_LAYER_HEADERS
  src/base/cpu_features.hpp
  src/base/instances.hpp
  src/base/progress.hpp
  src/core/direct_sum.hpp
  src/core/kernel_eval.hpp
  src/core/kernel_traits.hpp
  src/core/zorlo.hpp
  src/kernels/builtin_kernels.hpp
  src/kernels/elementary.hpp
  src/kernels/fast_inverse_distance.hpp
  src/kernels/gaussian.hpp
  src/kernels/inverse_distance.hpp
  src/kernels/inverse_multiquadric.hpp
  src/kernels/log.hpp
  src/kernels/matern.hpp
  src/kernels/multiquadric.hpp
  src/kernels/radial_kernel.hpp
  src/kernels/softened.hpp
  src/kernels/thin_plate.hpp
  src/kernels/yukawa.hpp
  src/plans/plan.hpp
  src/linalg/math.hpp
  src/linalg/chebyshev_approx.hpp
  src/threads/thread_pool.hpp)
set(ZORLO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorlo)

install(TARGETS zorlo EXPORT zorloTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${ZORLO_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorlo COMPONENT development)
foreach(header ${ZORLO_LAYER_HEADERS})
  file(RELATIVE_PATH layer_path ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/${header})
  get_filename_component(layer ${layer_path} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorlo/${layer} COMPONENT development)
endforeach()
install(EXPORT zorloTargets NAMESPACE zorlo::
  DESTINATION ${ZORLO_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/zorloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zorloConfig.cmake INSTALL_DESTINATION ${ZORLO_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zorloConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zorloConfig.cmake ${PROJECT_BINARY_DIR}/zorloConfigVersion.cmake
  DESTINATION ${ZORLO_CMAKE_DIR} COMPONENT development)
