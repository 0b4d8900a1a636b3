# The libraries of the Windows build (see mingw-w64.cmake), as the same target
# names the Linux build gets from find_package, so every subsystem's
# CMakeLists.txt links them unchanged.
#
# OpenSSL and libfyaml were built for Windows into VX_MINGW_PREFIX by
# scripts/build-windows.sh. Boost, nlohmann/json and fmt are the build
# machine's header-only libraries, reached through links to their own folders:
# /usr/include itself must never be on the cross compiler's path.
if(NOT VX_MINGW_PREFIX)
  message(FATAL_ERROR "VX_MINGW_PREFIX is not set: build for Windows with scripts/build-windows.sh")
endif()

set(VX_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries' folders are")
set(vx_links ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${vx_links})
foreach(d boost fmt nlohmann)
  if(NOT EXISTS ${VX_HOST_INCLUDE}/${d})
    message(FATAL_ERROR "${VX_HOST_INCLUDE}/${d} is missing (run scripts/deps.sh)")
  endif()
  file(CREATE_LINK ${VX_HOST_INCLUDE}/${d} ${vx_links}/${d} SYMBOLIC)
endforeach()

add_library(vx_host_headers INTERFACE)
target_include_directories(vx_host_headers SYSTEM INTERFACE ${vx_links})

add_library(nlohmann_json::nlohmann_json ALIAS vx_host_headers)

# fmt's headers only: its compiled part is src/base/fmt.cpp.
add_library(vx_fmt_headers INTERFACE)
target_link_libraries(vx_fmt_headers INTERFACE vx_host_headers)

# Boost.URL's compiled part, which Debian ships only for the build machine.
add_library(vx_boost_url STATIC ${PROJECT_SOURCE_DIR}/src/net/boost_url_impl.cpp)
target_link_libraries(vx_boost_url PUBLIC vx_host_headers)
add_library(Boost::url ALIAS vx_boost_url)

set(vx_ssl_include ${VX_MINGW_PREFIX}/include)
foreach(lib Crypto SSL)
  string(TOLOWER ${lib} name)
  set(file ${VX_MINGW_PREFIX}/lib/lib${name}.a)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/build-windows.sh")
  endif()
  add_library(OpenSSL::${lib} STATIC IMPORTED)
  set_target_properties(OpenSSL::${lib} PROPERTIES IMPORTED_LOCATION ${file}
                        INTERFACE_INCLUDE_DIRECTORIES ${vx_ssl_include})
endforeach()
set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32")

find_package(Threads REQUIRED)

set(FY_INCLUDE_DIRS ${VX_MINGW_PREFIX}/include)
set(FYAML_STATIC ${VX_MINGW_PREFIX}/lib/libfyaml.a)
if(NOT EXISTS ${FYAML_STATIC})
  message(FATAL_ERROR "${FYAML_STATIC} is missing: run scripts/build-windows.sh")
endif()
