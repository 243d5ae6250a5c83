#pragma once
// The per-file results of a pass in the form the clients receive them.

#include <string>
#include <vector>

#include "sync/sync_pass.hpp"

namespace ravik::sync {

// The results as compact JSON text of an array: the bytes encodeJSON writes
// for resultsJson(files), written straight from the records. A first pass
// over a large folder has one result per file, and a JSON tree of them
// would take several times the memory of the text.
std::string resultsText(const std::vector<FileResult>& files);

}  // namespace ravik::sync
