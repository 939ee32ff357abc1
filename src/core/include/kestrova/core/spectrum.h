// spectrum.h: one pixel spectrum, with its arrays kept in the file's own precision; no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace kestrova {

// An immutable numeric array in one of the element types an imzML file may store. Copies share
// the values, so spectra of a continuous run all hold the one m/z array.
class NumericArray {
 public:
  using Storage = std::variant<std::vector<float>, std::vector<double>, std::vector<std::int32_t>,
                               std::vector<std::int64_t>>;

  NumericArray() : NumericArray(std::vector<double>{}) {}
  template <class T>
  explicit NumericArray(std::vector<T> values)
      : data_(std::make_shared<const Storage>(std::move(values))) {}

  std::size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, *data_);
  }
  bool empty() const { return size() == 0; }
  double at(std::size_t i) const {
    return std::visit([i](const auto& v) { return static_cast<double>(v[i]); }, *data_);
  }
  // Calls f(std::span<const T>) with the values in their own type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&f](const auto& v) -> decltype(auto) { return f(std::span(v)); }, *data_);
  }
  bool shares_values_with(const NumericArray& other) const { return data_ == other.data_; }
  std::size_t value_bytes() const {
    return std::visit([](const auto& v) { return v.size() * sizeof(v[0]); }, *data_);
  }

 private:
  std::shared_ptr<const Storage> data_;
};

struct Pixel {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 1;  // runs that give no z are one plane, z = 1

  friend bool operator==(const Pixel&, const Pixel&) = default;
};

struct Spectrum {
  NumericArray mzs;
  NumericArray intensities;  // point k belongs to mzs[k]
  Pixel pixel;
};

using SpectrumList = std::vector<Spectrum>;

}  // namespace kestrova
