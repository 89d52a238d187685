# Install-time step: copies the public headers of include/ and every platform header they reach
# through quoted includes, each under the path its includes spell. Computing the set when installing
# (not when configuring) keeps it right however headers move or gain includes. A quoted include that
# resolves to no installable header fails the install, since a consumer could not compile it.
#
# Inputs: KANUV_SOURCE_DIR, KANUV_HEADER_DESTINATION (relative to the install prefix, or absolute).

cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# Search order of the build's include path: public headers, then the platform namespaces.
set(_roots "${KANUV_SOURCE_DIR}/include" "${KANUV_SOURCE_DIR}/platform/KaPax" "${KANUV_SOURCE_DIR}/platform/KaSec")

set(_dest "${KANUV_HEADER_DESTINATION}")
if(NOT IS_ABSOLUTE "${_dest}")
  set(_dest "${CMAKE_INSTALL_PREFIX}/${_dest}")
endif()

# Each header is known by its include name (e.g. KaPaxIo/InputStream_t.h) and the root it lives under.
file(GLOB_RECURSE _pending LIST_DIRECTORIES false RELATIVE "${KANUV_SOURCE_DIR}/include"
     "${KANUV_SOURCE_DIR}/include/*.h")
list(LENGTH _pending _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no public headers under ${KANUV_SOURCE_DIR}/include")
endif()
set(_pendingRoots)
foreach(_name IN LISTS _pending)
  list(APPEND _pendingRoots "${KANUV_SOURCE_DIR}/include")
endforeach()
# Platform headers a consumer needs although no public header includes them: the URI stream
# providers, through which a caller opens "http:" and "https:" URIs as streams, and the configuration
# store with the process's resource group, through which a program sets the library's namespaces
# (as a reverse-channel proxy sets "nuv.rcp").
foreach(_name KaPaxNet/UriInputProvider_t.h KaPaxNet/UriOutputProvider_t.h KaPaxConfig/ConfigNamespace_t.h
              KaPaxConfig/ConfigUpdate_t.h KaPaxRuntime/App_t.h)
  list(APPEND _pending "${_name}")
  list(APPEND _pendingRoots "${KANUV_SOURCE_DIR}/platform/KaPax")
endforeach()
# The TLS failure a caller catches by its class, which no public header includes.
foreach(_name KaSecSsl/SecSslException.h)
  list(APPEND _pending "${_name}")
  list(APPEND _pendingRoots "${KANUV_SOURCE_DIR}/platform/KaSec")
endforeach()

set(_done)
set(_error "")
while(_pending)
  list(POP_FRONT _pending _name)
  list(POP_FRONT _pendingRoots _root)
  if("${_name}" IN_LIST _done)
    continue()
  endif()
  list(APPEND _done "${_name}")

  get_filename_component(_subdir "${_name}" DIRECTORY)
  file(INSTALL FILES "${_root}/${_name}" DESTINATION "${_dest}/${_subdir}")

  file(STRINGS "${_root}/${_name}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    # A quoted include looks beside the including file first, then along the include path.
    set(_found "")
    cmake_path(APPEND _subdir "${_inc}" OUTPUT_VARIABLE _beside)
    cmake_path(NORMAL_PATH _beside)
    if(NOT _beside MATCHES "^\\.\\./" AND EXISTS "${_root}/${_beside}")
      set(_found "${_beside}")
      set(_foundRoot "${_root}")
    else()
      cmake_path(NORMAL_PATH _inc OUTPUT_VARIABLE _plain)
      foreach(_r IN LISTS _roots)
        if(NOT _plain MATCHES "^\\.\\./" AND EXISTS "${_r}/${_plain}")
          set(_found "${_plain}")
          set(_foundRoot "${_r}")
          break()
        endif()
      endforeach()
    endif()
    if(_found STREQUAL "")
      string(CONCAT _error "${_root}/${_name} includes \"${_inc}\", which is neither a public header "
                   "nor a platform header: it cannot be installed for consumers")
      break()
    endif()
    if(NOT "${_found}" IN_LIST _done)
      list(APPEND _pending "${_found}")
      list(APPEND _pendingRoots "${_foundRoot}")
    endif()
  endforeach()
  if(_error)
    break()
  endif()
endwhile()

cmake_policy(POP)
if(_error)
  message(FATAL_ERROR ${_error})
endif()
