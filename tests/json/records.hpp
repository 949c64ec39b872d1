/*
 * Defines plain reply records with defaults and equality, and ties their members to JSON keys.
 * Each json::Fields specialization lists pairs of key and member pointer; a decoder that works
 * from these lists needs no code of its own per record. The specialization for a record has to be
 * visible before that record is first decoded.
 */
#pragma once

// Reply records shaped like the collector's: an envelope around one object or
// a list of objects, with all three scalar kinds.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace fixture {

struct Data {
  std::int64_t State = 0;
  // Memberwise equality lets a test compare a whole record, nested ones included.
  bool operator==(const Data&) const = default;
};

struct Cluster {
  std::int64_t Status = 0;
  std::string Msg;
  Data Data_;
  bool operator==(const Cluster&) const = default;
};

// Equality compares the float members exactly, so expected values must be the rounded floats, not
// nearby decimals.
struct DataLookup {
  std::int64_t Condition = 0;
  std::string Ipv4, Ipv6;
  std::int64_t Port = 0;
  float BrokerId = 0;
  std::string BrokerName;
  float LastConnTime = 0;
  std::int64_t Isproxy = 0;
  bool operator==(const DataLookup&) const = default;
};

struct ClusterLookup {
  std::int64_t Status = 0;
  std::string Msg;
  std::vector<DataLookup> Data_;
  bool operator==(const ClusterLookup&) const = default;
};

}  // namespace fixture

template <>
struct json::Fields<fixture::Data> {
  // Spelled with the collector prefix although the type lives in fixture, matching the type names
  // that the decoder's error texts use for the collector's records.
  static constexpr std::string_view name = "collector.Data";
  static constexpr auto list = std::tuple{json::Field("state", &fixture::Data::State)};
};

template <>
struct json::Fields<fixture::Cluster> {
  static constexpr std::string_view name = "collector.Cluster";
  // The key, not the member's spelling, is what appears in JSON: "data" is bound to Data_.
  static constexpr auto list = std::tuple{json::Field("status", &fixture::Cluster::Status),
                                          json::Field("msg", &fixture::Cluster::Msg),
                                          json::Field("data", &fixture::Cluster::Data_)};
};

template <>
struct json::Fields<fixture::DataLookup> {
  using R = fixture::DataLookup;
  static constexpr std::string_view name = "collector.DataLookup";
  // When keys differ only in case the order of this list matters, since the first match is taken;
  // here no two keys do.
  static constexpr auto list = std::tuple{json::Field("condition", &R::Condition),
                                          json::Field("ipv4", &R::Ipv4),
                                          json::Field("ipv6", &R::Ipv6),
                                          json::Field("port", &R::Port),
                                          json::Field("brokerId", &R::BrokerId),
                                          json::Field("brokerName", &R::BrokerName),
                                          json::Field("lastConnTime", &R::LastConnTime),
                                          json::Field("isproxy", &R::Isproxy)};
};

template <>
struct json::Fields<fixture::ClusterLookup> {
  using R = fixture::ClusterLookup;
  static constexpr std::string_view name = "collector.ClusterLookup";
  static constexpr auto list =
      std::tuple{json::Field("status", &R::Status), json::Field("msg", &R::Msg),
                 json::Field("data", &R::Data_)};
};
