# Copies one etcd API .proto file with what only the Go generators and the HTTP gateway read
# taken out: the gogoproto and google.api imports and their options. Field numbers and every
# message and service stay as they are, so the wire format is the server's.
# Usage: cmake -DIN=<file> -DOUT=<file> -P StripProto.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "import \"gogoproto/gogo.proto\";" "" text "${text}")
string(REGEX REPLACE "import \"google/api/annotations.proto\";" "" text "${text}")
string(REGEX REPLACE "option \\(gogoproto\\.[a-z_]+\\) = [a-z]+;" "" text "${text}")
# One level of nested braces (additional_bindings) occurs; the inner block goes first.
string(REGEX REPLACE "option \\(google\\.api\\.http\\) = {([^{}]*{[^{}]*})*[^{}]*};" "" text "${text}")
string(REGEX REPLACE "\\[\\(gogoproto\\.[^]]*\\]" "" text "${text}")
if(text MATCHES "gogoproto|google\\.api|google/api")
  message(FATAL_ERROR "${IN}: an annotation is left after stripping; the file's format changed")
endif()
file(WRITE "${OUT}" "${text}")
