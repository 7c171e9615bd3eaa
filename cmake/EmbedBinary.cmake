# qel_embed_binary(target file symbol header)
# Builds a data file into a library as a constant byte array: at configure
# time the file becomes ${CMAKE_BINARY_DIR}/generated/<symbol>.cpp, which
# defines qel::<symbol>[] and qel::<symbol>Size as the header declares them.
# Changing the file reconfigures; the generated source is rewritten only when
# its content changes.
function(qel_embed_binary target file symbol header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  # 16 bytes a line, each as 0xNN.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
  set(out ${CMAKE_BINARY_DIR}/generated/${symbol}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated from ${rel} by cmake/EmbedBinary.cmake; do not edit.
#include \"${header}\"

namespace qel {
const uint8_t ${symbol}[${size}] = {
${body}};
const size_t ${symbol}Size = ${size};
}  // namespace qel
" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
