// The history's buckets: what a span of changes sums to (minimum, maximum, sum,
// last value, count), and how a day of them is packed into one value of the
// database: entries of a few bytes each, whole numbers as variable-length
// integers. Read back bounded: a damaged value ends its walk, never past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct history_bucket {
    int64_t t = 0; // ms of the bucket's start
    std::optional<double> min, max, last;
    std::string last_text;
    double sum = 0;
    uint64_t numbers = 0; // changes (or their count) that carried a number
    uint64_t count = 0;
    int64_t last_at = INT64_MIN;

    // A change (lo, hi, total and final all its number, n 1) or a smaller bucket at at.
    void add(int64_t at, std::optional<double> lo, std::optional<double> hi, std::optional<double> total,
             std::optional<double> final_number, const std::string& final_text, uint64_t n);
    void add(const history_bucket& other) { add(other.t, other.min, other.max, other.numbers != 0 ? std::optional<double>(other.sum) : std::nullopt, other.last, other.last_text, other.count); }
    std::optional<double> mean() const
    {
        return numbers != 0 ? std::optional<double>(sum / static_cast<double>(numbers)) : std::nullopt;
    }
};

// Appends bucket as the entry of its slot. A bucket with a maximum has every number
// (a minimum, a sum, a last value of its own or implied by it); a mixed one (numbers
// and texts) keeps its sum of the numbers alone. (its start's bucket within the day from day_start).
void pack_bucket(const history_bucket& bucket, int64_t day_start, int64_t width, std::string* out);
// The buckets packed in bytes, each with its start; those after a damaged entry are lost.
std::vector<history_bucket> unpack_buckets(std::span<const uint8_t> bytes, int64_t day_start, int64_t width);
