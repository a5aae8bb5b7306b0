// Header fields that a forwarding hop handles itself, kept as one table of names and flags:
// hop-by-hop fields that never cross a hop, and framing fields that head writers produce.
#pragma once

#include <string>
#include <string_view>

#include "http/header.hpp"

namespace kodaru::http {

enum FieldFlag : unsigned {
  kHopByHop = 1u << 0,             // removed before a message is passed on
  kOwnedByRequestHead = 1u << 1,   // the request writer produces it; never copied from the set
  kOwnedByResponseHead = 1u << 2,  // a hand-written response head leaves it out
  kNotATrailer = 1u << 3,          // may be neither announced nor sent as a trailer field
};

// The flags of a field, by canonical name (0 for an ordinary field).
unsigned fieldFlags(std::string_view canonicalName);

// Removes every field named in a "Connection" value, then every hop-by-hop field.
void removeHopByHopFields(Header& h);

// The upgrade a message asks for: the first "Upgrade" value when some "Connection" value holds
// the token "upgrade", else "".
std::string upgradeType(const Header& h);

// True when every byte lies in 0x20-0x7E.
bool isPrintableAscii(std::string_view s);

}  // namespace kodaru::http
