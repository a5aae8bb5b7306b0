// Request targets: parsing (origin-form, absolute-form, "*", authority-form) and the
// percent-encoding rules for paths and queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kodaru::http {

struct Url {
  std::string scheme;    // absolute-form only, lower case
  std::string host;      // absolute-form (or authority-form) only: host[:port]
  std::string path;      // percent-decoded
  std::string rawPath;   // the client's encoded path, kept only when it differs from
                         // escapePath(path); empty otherwise
  std::string rawQuery;  // without the "?"
  bool forceQuery = false;

  // The path as it goes on the wire: rawPath when it is a valid encoding of path, else
  // escapePath(path).
  std::string escapedPath() const;
  // The same appended to out, with no string of its own.
  void appendEscapedPath(std::string& out) const;
  // Sets path and drops rawPath (what stripping a route prefix does).
  void setPath(std::string p) {
    path = std::move(p);
    rawPath.clear();
  }
  // True when every field holds its default; a field added above belongs here too.
  bool isEmpty() const {
    return scheme.empty() && host.empty() && path.empty() && rawPath.empty() &&
           rawQuery.empty() && !forceQuery;
  }
};

// Parses a request target. Fails on the forms HTTP/1.1 rejects (empty, bad escapes, ...).
Result<Url> parseRequestTarget(std::string_view target, bool isConnect);
// The same into a freshly constructed Url, which saves moving it; url is unspecified on failure.
Error parseRequestTarget(std::string_view target, bool isConnect, Url& url);

// Percent-decoding of a path; fails on a malformed escape.
Result<std::string> unescapePath(std::string_view s);
// The standard percent-encoding of a decoded path.
std::string escapePath(std::string_view path);
// True when raw decodes to path and uses only escapes a path may use.
bool validEncodedPath(std::string_view raw, std::string_view path);

}  // namespace kodaru::http
