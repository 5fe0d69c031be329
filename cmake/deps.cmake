# Third-party libraries, all from the distribution's packages. The Windows build sees only the
# header-only libraries' own folders, never /usr/include as a whole.
find_package(Threads REQUIRED)

if(WIN32)
  set(ORVIK_HDRS ${CMAKE_BINARY_DIR}/third-party-include)
  file(MAKE_DIRECTORY ${ORVIK_HDRS})
  foreach(lib nlohmann boost)
    if(NOT EXISTS ${ORVIK_HDRS}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${ORVIK_HDRS}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(orvik_headers INTERFACE)
  target_include_directories(orvik_headers SYSTEM INTERFACE ${ORVIK_HDRS})
  target_compile_definitions(orvik_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
    BOOST_ASIO_NO_DEPRECATED)

  find_library(GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
  add_library(orvik_gcrypt INTERFACE)
  target_link_libraries(orvik_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB} ws2_32)

  # Sockets through ws2_32 only: mswsock.dll is no KnownDLL, so its two functions that Boost.Asio
  # calls come from the provider instead (sys/win/winsock_ext).
  add_library(orvik_winsock_ext STATIC ${CMAKE_SOURCE_DIR}/sys/win/winsock_ext/accept_ex.cpp)
  target_link_libraries(orvik_winsock_ext PUBLIC ws2_32)
  add_library(orvik_net INTERFACE)
  target_link_libraries(orvik_net INTERFACE orvik_headers orvik_winsock_ext ws2_32)

  # Every program is one static executable.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_options(-Wa,-mbig-obj)

  if(ORVIK_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(orvik_gcrypt INTERFACE)
  target_link_libraries(orvik_gcrypt INTERFACE PkgConfig::GCRYPT)

  find_package(CURL REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(orvik_headers INTERFACE)
  target_link_libraries(orvik_headers INTERFACE nlohmann_json::nlohmann_json)
  target_compile_definitions(orvik_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)

  add_library(orvik_net INTERFACE)
  target_link_libraries(orvik_net INTERFACE orvik_headers Threads::Threads)

  if(ORVIK_TESTS)
    find_package(GTest REQUIRED)
  endif()

  if(ORVIK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()
