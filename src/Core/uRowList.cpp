#include "Core/uRowList.h"

#include <malloc.h>

#include <cstring>

namespace velmar {

namespace {
// A result this large is many small blocks of libpq's: freed, they leave
// free pages inside the allocator's arenas that it would keep resident.
constexpr size_t kLargeResultBytes = 8 * 1024 * 1024;
// Copies `n` bytes to `w` and returns the end. The pieces of a row are a few
// bytes each: copied by fixed-size moves (two that may overlap), not a call.
inline char* Put(char* w, const char* p, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(w, p, n);
    } else {
      std::memcpy(w, p, 8);
      std::memcpy(w + n - 8, p + n - 8, 8);
    }
  } else if (n >= 4) {
    std::memcpy(w, p, 4);
    std::memcpy(w + n - 4, p + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) w[i] = p[i];
  }
  return w + n;
}

}  // namespace

TRowList::TRowList(TPgResult result, TFormat format) : FResult(std::move(result)), FFormat(format) {
  const int cols = FResult.Cols();
  FLeads.reserve(static_cast<size_t>(cols));
  FTypes.reserve(static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    const std::string name = FResult.ColName(c);
    if (FResult.Rows() > 0) {
      for (int d = 0; d < c; ++d)
        if (FResult.ColName(d) == name) throw EJSONError("Duplicate object member: \"" + name + "\"");
    }
    std::string key;
    AppendWireString(key, name);
    key += " : ";
    FKeyBytes += key.size() + 2;
    std::string lead = c == 0 ? "{ " : (format == TFormat::Text ? "\", " : ", ");
    lead += key;
    if (format == TFormat::Text) lead += '"';
    FLeads.push_back(std::move(lead));
    FTypes.push_back(FResult.ColType(c));
    FWire.push_back(SqlFieldWireOf(FTypes.back()));
  }
  FRowEnd = format == TFormat::Text ? "\" }" : " }";
}

TRowList::~TRowList() {
  const bool large = FResult.Raw() && PQresultMemorySize(FResult.Raw()) >= kLargeResultBytes;
  FResult = TPgResult();
  if (large) malloc_trim(0);  // those pages go back to the system
}

void TRowList::AppendRow(std::string& out, int row) const {
  const int cols = FResult.Cols();
  if (cols == 0) {
    out += "{}";
    return;
  }
  if (AppendPlainRow(out, row)) return;
  PGresult* const res = FResult.Raw();
  for (int c = 0; c < cols; ++c) {
    const size_t ci = static_cast<size_t>(c);
    out += FLeads[ci];
    // libpq gives a NULL the length of an empty value: only then is it asked which.
    const int length = PQgetlength(res, row, c);
    const std::string_view text(PQgetvalue(res, row, c), static_cast<size_t>(length));
    if (FFormat == TFormat::Text) {
      AppendWireEscaped(out, text);  // NULL reads as an empty text
    } else if (length == 0 && PQgetisnull(res, row, c)) {
      out += "null";
    } else {
      AppendSqlFieldWire(out, FTypes[ci], text);
    }
  }
  out += FRowEnd;
}

bool TRowList::AppendPlainRow(std::string& out, int row) const {
  // Most rows of a list hold plain integers and texts without a quote or a
  // control character: their bytes are found first, then written into room
  // made once for the row. A wider row goes field by field.
  constexpr int kMaxCols = 32;
  const int cols = FResult.Cols();
  if (cols > kMaxCols) return false;
  // A column read and written anew (a date, a number) makes no row plain: not even tried.
  if (FFormat == TFormat::Typed)
    for (const TFieldWire wire : FWire)
      if (wire == TFieldWire::kConverted) return false;
  PGresult* const res = FResult.Raw();
  // Left uninitialised: filled up to `cols` before any is read.
  struct TField {
    const char* Text;
    size_t Size;
    bool Quoted;
  } fields[kMaxCols];
  size_t size = FRowEnd.size();
  for (int c = 0; c < cols; ++c) {
    const auto ci = static_cast<size_t>(c);
    const int length = PQgetlength(res, row, c);
    std::string_view text(PQgetvalue(res, row, c), static_cast<size_t>(length));
    bool quotes = false;
    if (FFormat == TFormat::Text) {
      if (!WirePlain(text)) return false;  // NULL reads as an empty text
    } else if (length == 0 && PQgetisnull(res, row, c)) {
      text = "null";
    } else {
      switch (FWire[ci]) {
        case TFieldWire::kInteger:
          if (!IsPlainSqlInteger(text)) return false;
          break;
        case TFieldWire::kString:
          if (!WirePlain(text)) return false;
          quotes = true;
          break;
        case TFieldWire::kConverted: return false;  // not reached: refused above
      }
    }
    fields[ci] = {text.data(), text.size(), quotes};
    size += FLeads[ci].size() + text.size() + (quotes ? 2 : 0);
  }
  const size_t at = out.size();
  out.resize(at + size);
  char* w = out.data() + at;
  for (size_t ci = 0; ci < static_cast<size_t>(cols); ++ci) {
    const TField& f = fields[ci];
    w = Put(w, FLeads[ci].data(), FLeads[ci].size());
    if (f.Quoted) *w++ = '"';
    w = Put(w, f.Text, f.Size);
    if (f.Quoted) *w++ = '"';
  }
  Put(w, FRowEnd.data(), FRowEnd.size());
  return true;
}

void TRowList::AppendWire(std::string& out) const {
  const int rows = FResult.Rows();
  if (rows == 0) {
    out += "[]";
    return;
  }
  // Keys and separators of every row plus the values' bytes as libpq holds
  // them: one growth of the buffer for the whole list, as a rule.
  out.reserve(out.size() + static_cast<size_t>(rows) * (FKeyBytes + 6) + PQresultMemorySize(FResult.Raw()));
  out += '[';
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    AppendRow(out, r);
  }
  out += ']';
}

bool TRowList::WireWithin(size_t limit) const {
  const int rows = FResult.Rows();
  if (rows == 0) return limit >= 2;
  // A value's byte takes at most 6 on the wire ("\u0001"), and libpq's
  // memory holds every value and more: with each row's keys and separators
  // this bound is never below what AppendWire writes.
  const size_t rowBytes = FKeyBytes + 6 + static_cast<size_t>(FResult.Cols()) * 2;
  if (static_cast<size_t>(rows) * rowBytes + 6 * PQresultMemorySize(FResult.Raw()) <= limit) return true;
  size_t size = static_cast<size_t>(rows) * 2;  // "[", "]" and ", " between rows
  std::string row;
  for (int r = 0; r < rows && size <= limit; ++r) {
    row.clear();
    AppendRow(row, r);
    size += row.size();
  }
  return size <= limit;
}

bool TRowList::AppendWireWithin(std::string& out, size_t room) const {
  if (!WireWithin(room)) return false;
  AppendWire(out);
  return true;
}

json::array TRowList::ToArray() const {
  const int rows = FResult.Rows();
  const int cols = FResult.Cols();
  json::array out;
  out.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    json::object o;
    o.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      JAdd(o, FResult.ColName(c), Field(static_cast<size_t>(r), c));
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

json::value TRowList::ToJson() const { return ToArray(); }

int TRowList::Column(std::string_view name) const {
  const int cols = FResult.Cols();
  for (int c = 0; c < cols; ++c) {
    if (name == PQfname(FResult.Raw(), c)) return c;
  }
  return -1;
}

json::value TRowList::Field(size_t row, int column) const {
  const int r = static_cast<int>(row);
  if (FResult.IsNull(r, column)) return FFormat == TFormat::Text ? json::value("") : json::value();
  const std::string_view text(FResult.Value(r, column), static_cast<size_t>(FResult.Length(r, column)));
  if (FFormat == TFormat::Text) return json::string(text);
  return SqlFieldToJson(FTypes[static_cast<size_t>(column)], text);
}

}  // namespace velmar
