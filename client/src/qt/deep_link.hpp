// The invitation link a start of the client was given, read as a browser reads URLs:
// only QtCore, so the fuzzer can take it on its own.
#pragma once

#include <QStringList>

#include <optional>
#include <string>

namespace client::qt::deep_link {

// Only a list of exactly two entries (the program path and one argument) counts, and
// only when that argument parses as a URL of a configured scheme. Parsed leniently, as
// the URL Standard does (a space or a quote in the query is taken and encoded, not
// refused); the answer is the URL's serialisation, its scheme in lower case.
std::optional<std::string> from_arguments(const QStringList& arguments);

}  // namespace client::qt::deep_link
