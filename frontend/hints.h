// Hints where a habit of other tools misleads: an archive named where a
// pattern goes (list X.keg, extract X.keg), as other archivers take it.
#pragma once

#include <string>

#include "frontend/session.h"

namespace tarvex {

// When word names an existing KEG archive other than the session's, says to
// use -f to work on it; true when it said so.
bool HintArchiveOperand(Session& session, const std::string& word);

// Makes the folder at path and any of its parents that are missing; 0 when
// it exists afterwards (or something else of that name does), else errno.
int MakeFolders(platform::Env& env, const std::string& path);

}  // namespace tarvex
