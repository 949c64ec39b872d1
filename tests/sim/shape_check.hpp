#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

enum class Kind { kInt, kNumber, kString, kNet };

struct Field {
  std::string_view key;
  Kind kind;
};

struct OperationShape {
  std::string_view path;
  std::string_view body;
  bool isList;
  std::vector<Field> fields;
  // Keys whose values together label one list element in the exporter.
  std::vector<std::string_view> labels;
};

// Every operation with the exact record of its reply.
const std::vector<OperationShape>& Shapes();
const OperationShape& ShapeOf(std::string_view path);

// Empty when `record` has exactly the fields of `shape`, each of its kind;
// otherwise what is wrong.
std::string CheckRecord(const OperationShape& shape, const boost::json::value& record);

// Empty when the reply is the success envelope around data of `shape`.
std::string CheckReply(const OperationShape& shape, std::string_view body);

// The label values of a list element, joined, for duplicate detection.
std::string LabelKey(const OperationShape& shape, const boost::json::value& element);

}  // namespace simtest
