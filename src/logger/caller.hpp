#pragma once

#include <string>
#include <string_view>

namespace logger {

// The qualified name out of a compiler-made function signature: no return
// type, parameter list, qualifiers or template bindings.
// "void collector::Exporter::Collect(metrics::MetricSink&)" gives
// "collector::Exporter::Collect".
std::string TrimFunctionName(std::string_view signature);

}  // namespace logger
