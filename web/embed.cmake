# cmake -DROOT=site -DGEN=out -P embed.cmake
# Writes an assembler file that includes each file's bytes and a C++ table
# naming them. Each file's digest goes into the assembler text, so a file
# whose bytes change makes it reassemble even when the names stay.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(asm ".section .rodata\n")
set(decls "")
set(table "")
set(i 0)
foreach(f ${files})
  file(MD5 ${ROOT}/${f} sum)
  set(sym ravik_web_${i})
  string(APPEND asm "/* ${f} ${sum} */\n.balign 16\n.global ${sym}\n${sym}:\n.incbin \"${ROOT}/${f}\"\n.global ${sym}_end\n${sym}_end:\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
  string(APPEND table "  {\"${f}\", {${sym}, static_cast<std::size_t>(${sym}_end - ${sym})}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${GEN}/web_assets.S.new "${asm}")
file(WRITE ${GEN}/web_assets.cpp.new
"#include \"server/embedded_files.hpp\"\n\n${decls}\nnamespace ravik::server {\nnamespace {\nconst EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\nstd::span<const EmbeddedFile> embeddedWebFiles() { return kFiles; }\n\n}  // namespace ravik::server\n")
# Only touch the outputs when they change, so builds stay incremental.
foreach(ext S cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${GEN}/web_assets.${ext}.new ${GEN}/web_assets.${ext})
  file(REMOVE ${GEN}/web_assets.${ext}.new)
endforeach()
# The outputs must look newer than the site even when unchanged.
file(TOUCH_NOCREATE ${GEN}/web_assets.S ${GEN}/web_assets.cpp)
