#pragma once

namespace KavoImplementation {

// The framework version text ("0.0.35"), the same as the Python module's __version__.
const char *frameworkVersion();
// A short revision text of the build; appended to every framework failure message.
const char *buildIdentifier();
// Absolute source directory of the build, used to shorten file paths in failure messages.
const char *sourceRoot();

}  // namespace KavoImplementation
