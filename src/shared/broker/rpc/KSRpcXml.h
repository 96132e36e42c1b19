// What an XML-RPC document must pass before xmlrpc-c parses it, and the form its characters take
// between the wire and the library. Used by the client's calls and by the agent's listener.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kes::rpc {

// The library's value nesting: far above any reply a broker sends.
constexpr unsigned kXmlNestingLimit = 64;
// Elements open at once before the parser sees the document. The library builds its element tree
// before it checks the value nesting, and frees that tree recursively: a deeper document would
// run the stack out. Room for the nesting limit above (three elements a level) and the envelope.
constexpr std::size_t kXmlElementDepthLimit = 256;

// Sets the library's nesting limit once per process (its size limit stays with its owner).
void SetXmlLimits();

// Empty when the document may reach the parser; otherwise why it is refused: it declares a
// document type or entities (XML-RPC has none, and their expansion is unbounded work), or its
// elements nest deeper than kXmlElementDepthLimit.
std::string RefuseXml(std::string_view xml);
// RefuseXml as a parse fault in `env`; true when the document is refused.
bool RefuseXml(xmlrpc_env* env, std::string_view xml);

// xmlrpc-c refuses every character beyond U+FFFF, in its UTF-8 and its wide forms alike. Such a
// character therefore crosses the library as two private-use characters (U+E000 + its upper ten
// bits, U+E400 + its lower ten), and a genuine U+E000..U+E800 as U+E800 followed by itself.
// The wire carries plain UTF-8.
std::string WireToLibrary(std::string_view xml);            // a received document, before parsing
std::size_t LibraryToWire(char* xml, std::size_t length);   // a serialized one, in place; the new length
std::u16string TextToLibrary(std::u16string_view text);     // our UTF-16, before it becomes UTF-8
std::u16string TextFromLibrary(std::u16string_view text);   // and back, after it was read

// xmlrpc_serialize_call, leaving the call in `buffer` in its wire form.
void SerializeCall(xmlrpc_env* env, xmlrpc_mem_block* buffer, const char* method, xmlrpc_value* params);

}  // namespace kes::rpc
