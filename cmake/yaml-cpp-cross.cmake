# yaml-cpp for a cross build. Debian's libyaml-cpp-dev cannot be installed for a second
# architecture beside the build machine's, so the target gets the build machine's headers
# (they are the same for every architecture) and the target's own runtime library, found by
# its soname. The headers and the runtime must be of one version: both come from this release.
find_package(yaml-cpp QUIET)
if(NOT TARGET yaml-cpp)
  find_library(YAML_CPP_RUNTIME NAMES libyaml-cpp.so.0.7 REQUIRED)
  find_path(YAML_CPP_HEADERS yaml-cpp/yaml.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${YAML_CPP_RUNTIME}
                                             INTERFACE_INCLUDE_DIRECTORIES ${YAML_CPP_HEADERS})
endif()
