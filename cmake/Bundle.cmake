# The application bundle of this build folder:
#   Virelant.app/Contents/MacOS/            the programs (virelant_stage_in_bundle)
#   Virelant.app/Contents/Resources/web/    the Viewer client, or a page saying it is installed separately
#   Virelant.app/Contents/_CodeSignature/   manifest.json and its Ed25519 signature manifest.sig
# The signing key pair is made once per build folder in bundle-signing/,
# beside the bundle and never inside it; the public key is compiled into the
# programs that verify (library virelant_bundle_key).

set(VIRELANT_WEB_CLIENT_DIR "" CACHE PATH "Folder of a Viewer client to put into the bundle's web folder")

set(VIRELANT_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Virelant.app)
set(VIRELANT_BUNDLE_PROGRAM_DIR ${VIRELANT_BUNDLE_DIR}/Contents/MacOS)
set(VIRELANT_SIGNING_DIR ${CMAKE_BINARY_DIR}/bundle-signing)
set(VIRELANT_SIGNING_KEY ${VIRELANT_SIGNING_DIR}/private.pem)
set(VIRELANT_SIGNING_PUBLIC_KEY ${VIRELANT_SIGNING_DIR}/public.der)

find_program(VIRELANT_OPENSSL openssl REQUIRED)

if(NOT EXISTS ${VIRELANT_SIGNING_KEY})
  file(MAKE_DIRECTORY ${VIRELANT_SIGNING_DIR})
  file(CHMOD ${VIRELANT_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${VIRELANT_OPENSSL} genpkey -algorithm ed25519 -out ${VIRELANT_SIGNING_KEY}.tmp
    RESULT_VARIABLE key_result ERROR_VARIABLE key_error)
  if(NOT key_result EQUAL 0)
    message(FATAL_ERROR "Cannot make the bundle signing key: ${key_error}")
  endif()
  file(CHMOD ${VIRELANT_SIGNING_KEY}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${VIRELANT_SIGNING_KEY}.tmp ${VIRELANT_SIGNING_KEY})
endif()
set(key_result 0)
if(NOT EXISTS ${VIRELANT_SIGNING_PUBLIC_KEY} OR ${VIRELANT_SIGNING_KEY} IS_NEWER_THAN ${VIRELANT_SIGNING_PUBLIC_KEY})
  execute_process(COMMAND ${VIRELANT_OPENSSL} pkey -in ${VIRELANT_SIGNING_KEY} -pubout -outform DER
    -out ${VIRELANT_SIGNING_PUBLIC_KEY}
    RESULT_VARIABLE key_result ERROR_VARIABLE key_error)
endif()
file(READ ${VIRELANT_SIGNING_PUBLIC_KEY} public_key_hex HEX)
string(LENGTH "${public_key_hex}" public_key_length)
if(NOT key_result EQUAL 0 OR NOT public_key_length EQUAL 88)
  message(FATAL_ERROR "Cannot read the bundle signing key's public half: ${key_error}")
endif()
string(SUBSTRING "${public_key_hex}" 24 64 public_key_hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," VIRELANT_BUNDLE_KEY_BYTES "${public_key_hex}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle_public_key.cpp.in ${CMAKE_BINARY_DIR}/generated/bundle_public_key.cpp
  @ONLY)
add_library(virelant_bundle_key STATIC ${CMAKE_BINARY_DIR}/generated/bundle_public_key.cpp)
target_link_libraries(virelant_bundle_key PUBLIC virelant_code_signature)

set_property(GLOBAL PROPERTY VIRELANT_BUNDLE_PROGRAMS "")

# virelant_stage_in_bundle(<target> <signing-identifier>): copies the program
# into Contents/MacOS after every build of it and lists it in the manifest.
function(virelant_stage_in_bundle target identifier)
  # Bound now, so that the manifest can call the program hardened.
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  set_property(GLOBAL APPEND PROPERTY VIRELANT_BUNDLE_PROGRAMS "${target}=${identifier}")
endfunction()

# Called once at the end of the top-level CMakeLists, when every program has
# been staged: the copies, the web folder and the signed manifest.
function(virelant_bundle_finish)
  get_property(programs GLOBAL PROPERTY VIRELANT_BUNDLE_PROGRAMS)
  set(staged_files)
  foreach(entry IN LISTS programs)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 target)
    set(staged ${VIRELANT_BUNDLE_PROGRAM_DIR}/${target})
    add_custom_command(OUTPUT ${staged}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VIRELANT_BUNDLE_PROGRAM_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${staged}
      DEPENDS ${target}
      COMMENT "Staging ${target} in Virelant.app"
      VERBATIM)
    list(APPEND staged_files ${staged})
  endforeach()

  set(web_dir ${VIRELANT_BUNDLE_DIR}/Contents/Resources/web)
  # Whatever was there before goes: no file of an earlier client stays behind.
  if(VIRELANT_WEB_CLIENT_DIR)
    add_custom_target(virelant_bundle_web ALL
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${web_dir}
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${VIRELANT_WEB_CLIENT_DIR} ${web_dir}
      COMMENT "Copying the Viewer client into Virelant.app"
      VERBATIM)
  else()
    file(REMOVE_RECURSE ${web_dir})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/bundle_index.html ${web_dir}/index.html COPYONLY)
  endif()

  # The reboot helper's systemd units, the service starting the bundled helper.
  set(unit_source ${PROJECT_SOURCE_DIR}/apps/reboot-helper)
  set(daemon_dir ${VIRELANT_BUNDLE_DIR}/Contents/Library/LaunchDaemons)
  file(READ ${unit_source}/virelant-reboot-helper.service service_text)
  string(REGEX REPLACE "ExecStart=[^\n]*" "ExecStart=${VIRELANT_BUNDLE_PROGRAM_DIR}/virelant-reboot-helper"
    service_text "${service_text}")
  file(CONFIGURE OUTPUT ${daemon_dir}/virelant-reboot-helper.service CONTENT "${service_text}" @ONLY)
  configure_file(${unit_source}/virelant-reboot-helper.socket ${daemon_dir}/virelant-reboot-helper.socket COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source}/virelant-reboot-helper.service)

  set(signature_dir ${VIRELANT_BUNDLE_DIR}/Contents/_CodeSignature)
  set(manifest ${signature_dir}/manifest.json)
  set(signature ${signature_dir}/manifest.sig)
  add_custom_command(OUTPUT ${manifest} ${signature}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${signature_dir}
    COMMAND $<TARGET_FILE:virelant-bundle-manifest> --bundle ${VIRELANT_BUNDLE_DIR}
      --public-key ${VIRELANT_SIGNING_PUBLIC_KEY} --out ${manifest} ${programs}
    COMMAND ${VIRELANT_OPENSSL} pkeyutl -sign -rawin -inkey ${VIRELANT_SIGNING_KEY} -in ${manifest}
      -out ${signature}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${signature}.tmp ${signature}
    DEPENDS ${staged_files} virelant-bundle-manifest ${VIRELANT_SIGNING_PUBLIC_KEY}
    COMMENT "Signing the Virelant.app manifest"
    VERBATIM)
  add_custom_target(virelant_bundle ALL DEPENDS ${manifest} ${signature})
endfunction()
