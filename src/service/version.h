// The service's version, as the package and `tarvel --version` give it. Pure.
#pragma once

namespace tarvel::service {

// "1.0.0": the project version of the build.
const char* Version();

}  // namespace tarvel::service
