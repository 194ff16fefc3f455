# mv_embed_text(OUT <var> INPUT <file> SYMBOL <name> NAMESPACE <ns>)
#   Turns a text file of the source tree into a generated .cpp that defines
#   `extern const std::string_view <ns>::<name>` holding the file's bytes, so
#   that the text is fixed at build time and carried inside the program. The
#   generated file's path is stored in <var>; add it to the module's sources
#   and declare the symbol in a header. The file is regenerated when the input
#   changes.
#
# Run as a script (cmake -P) it writes one such file; the function below calls
# it that way.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Bytes as 0x.. entries, 16 to a line, so no content can end the literal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUT_NAME}; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n"
    "namespace {\n"
    "// Unsigned: bytes above 0x7f (UTF-8 text) do not fit a char literal.\n"
    "const unsigned char kBytes[] = {\n${bytes}0x00};\n"
    "}  // namespace\n"
    "extern const std::string_view ${SYMBOL};\n"
    "const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(kBytes), ${size});\n"
    "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(MV_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(mv_embed_text)
  cmake_parse_arguments(E "" "OUT;INPUT;SYMBOL;NAMESPACE" "" ${ARGN})
  get_filename_component(input_name ${E_INPUT} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DINPUT_NAME=${input_name} -DOUTPUT=${output}
            -DSYMBOL=${E_SYMBOL} -DNAMESPACE=${E_NAMESPACE} -P ${MV_EMBED_TEXT_SCRIPT}
    DEPENDS ${E_INPUT} ${MV_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${input_name}"
    VERBATIM)
  set(${E_OUT} ${output} PARENT_SCOPE)
endfunction()
