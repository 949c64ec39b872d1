#pragma once

// Everything other modules use of the metrics registry and its exposition.
#include "metrics/collector.hpp"
#include "metrics/desc.hpp"
#include "metrics/exposition.hpp"
#include "metrics/negotiation.hpp"
#include "metrics/registry.hpp"
#include "metrics/sample.hpp"
