# The message catalogue (target ondrix_i18n): i18n.cpp, error.cpp and the 24 catalogue
# files of locales/, embedded as byte arrays in a generated source.
#
# This file has two roles. Included from engine/CMakeLists.txt it defines the target.
# Run as a script (cmake -DLOCALES_DIR=... -DOUTPUT=... -P i18n.cmake) it writes the
# generated source; the custom command below does that, so editing a JSON file rebuilds.

# Table order: it decides the language choice and the order of loading.
set(ONDRIX_I18N_LANGUAGES
  fr en ar bn de es fa fi ha hi id it ja ko pl pt-BR ru sw tr uk ur vi wo zh-CN)

if(CMAKE_SCRIPT_MODE_FILE)
  set(body "// Generated from engine/locales/*.json by engine/i18n.cmake. Do not edit.\n")
  string(APPEND body "#include \"engine/i18n.hpp\"\n\nnamespace ondrix::i18n::detail {\nnamespace {\n\n")
  set(index 0)
  set(table "")
  foreach(code IN LISTS ONDRIX_I18N_LANGUAGES)
    file(READ "${LOCALES_DIR}/${code}.json" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # A trailing NUL keeps an empty file a valid array; it is not part of the text.
    string(APPEND body "constexpr char k${index}[] = {\n  ${bytes}'\\0'};\n\n")
    string(APPEND table "    {\"${code}\", std::string_view(k${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "constexpr Source kSources[] = {\n${table}};\n\n}  // namespace\n\n")
  string(APPEND body "std::span<const Source> embedded_sources() noexcept { return kSources; }\n\n")
  string(APPEND body "}  // namespace ondrix::i18n::detail\n")
  # Write through a temporary so an unchanged result does not touch the output's time.
  file(WRITE "${OUTPUT}.tmp" "${body}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(ONDRIX_I18N_LOCALE_FILES "")
foreach(code IN LISTS ONDRIX_I18N_LANGUAGES)
  list(APPEND ONDRIX_I18N_LOCALE_FILES ${CMAKE_CURRENT_LIST_DIR}/locales/${code}.json)
endforeach()

set(ONDRIX_I18N_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/i18n_locales.cpp)
add_custom_command(
  OUTPUT ${ONDRIX_I18N_GENERATED}
  COMMAND ${CMAKE_COMMAND}
          -DLOCALES_DIR=${CMAKE_CURRENT_LIST_DIR}/locales
          -DOUTPUT=${ONDRIX_I18N_GENERATED}
          -P ${CMAKE_CURRENT_LIST_DIR}/i18n.cmake
  DEPENDS ${ONDRIX_I18N_LOCALE_FILES} ${CMAKE_CURRENT_LIST_DIR}/i18n.cmake
  COMMENT "Embedding the message catalogues"
  VERBATIM)

add_library(ondrix_i18n STATIC
  ${CMAKE_CURRENT_LIST_DIR}/i18n.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${ONDRIX_I18N_GENERATED}
)
ondrix_warnings(ondrix_i18n)
target_include_directories(ondrix_i18n PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondrix_i18n PUBLIC ondrix_base)
