# Every dependency is a Debian 12 package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr xtst xi xcomposite xrender
  xcb xcb-xfixes)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The accessibility bus (one source file of the platform layer includes it).
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(VIRELANT_DESKTOP)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  # The desktop window and tray (two source files of the shell include them).
  pkg_check_modules(DESKTOP_GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
endif()

if(VIRELANT_TESTS)
  find_package(GTest REQUIRED)
  # The window of text fields that the accessibility tests type into.
  pkg_check_modules(TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
endif()
if(VIRELANT_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in virelant_asio.
add_library(virelant_boost INTERFACE)
target_link_libraries(virelant_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(virelant_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
