// The texts the program carries within itself, for a copy started away from
// its installed files: the English language file and the shipped default
// settings.
#pragma once

#include <string>
#include <vector>

namespace kv {

// Hands the built-in English to the translator and the built-in defaults to
// the configuration; both are used only where their files are not found.
// Before the configuration and the language folder are set up.
void InstallBuiltInResources();

// What the start-up did not find among the program's files, each a path
// relative to the resource folder ("lang/en.lif"); empty when nothing is
// missing. After the configuration and the language folder are set up.
std::vector<std::string> MissingResources();

// The notice that tells the user what was not found and where it was looked
// for; empty when nothing is missing.
std::string MissingResourcesNotice();

}  // namespace kv
