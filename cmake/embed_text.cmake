# Writes the bytes of INPUT into OUTPUT as a NUL-terminated `constexpr char NAME[]` (cmake -P), so a text
# that is read and tested as a file of its own is compiled in unchanged.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}.\nconstexpr char ${NAME}[] = {\n  ${bytes}0};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
