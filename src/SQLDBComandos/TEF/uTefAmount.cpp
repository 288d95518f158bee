#include "SQLDBComandos/TEF/uTefAmount.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velmar {

namespace {

// Far above any card charge and below what four-decimal money in 64 bits
// (and a numeric(18,2) column) can hold.
constexpr double kMaxAmountReais = 1e13;

void WritePlainDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest text that reads back as the same double, without an exponent.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

void Write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        out += JsonToCompact(json::string(m.key()));
        out += ':';
        Write(out, m.value());
      }
      out += '}';
      break;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Write(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::double_: WritePlainDouble(out, v.get_double()); break;
    default: out += JsonToCompact(v); break;
  }
}

}  // namespace

std::optional<int64_t> TefReadAmount4(const json::object& params, std::string_view key) {
  const double reais = JFloat(params, key, 0.0);
  if (!std::isfinite(reais) || std::fabs(reais) >= kMaxAmountReais) return std::nullopt;
  return std::llround(reais * 10000.0);
}

int64_t TefAmountToCents(int64_t amount4) {
  const int64_t whole = amount4 / 100;
  const int64_t rest = amount4 % 100;  // same sign as amount4
  if (rest >= 50) return whole + 1;
  if (rest <= -50) return whole - 1;
  return whole;
}

std::string TefAmountText(int64_t cents) {
  const bool negative = cents < 0;
  const uint64_t abs = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string out = negative ? "-" : "";
  out += std::to_string(abs / 100);
  const unsigned frac = static_cast<unsigned>(abs % 100);
  out += '.';
  out += static_cast<char>('0' + frac / 10);
  if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  return out;
}

json::value TefAmountJSON(int64_t cents) {
  // Read back from its decimal text, so the double is the one nearest to the
  // decimal amount (0.1, not 10 / 100 computed in binary).
  const std::string text = TefAmountText(cents);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::string TefJsonText(const json::value& v) {
  std::string out;
  Write(out, v);
  return out;
}

}  // namespace velmar
