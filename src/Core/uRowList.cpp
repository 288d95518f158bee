#include "Core/uRowList.h"

#include "Core/uWirePlain.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

namespace velmar {

namespace {
// The most room made at once for a run of plain rows: each byte of it is
// zero-filled before it is written.
constexpr size_t kRoomStep = 16 * 1024;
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

std::shared_ptr<const TRowList::TLayout> TRowList::MakeLayout(const TPgResult& result, TFormat format) {
  auto layout = std::make_shared<TLayout>();
  TLayout& l = *layout;
  l.Format = format;
  const int cols = result.Cols();
  l.Names.reserve(static_cast<size_t>(cols));
  l.Leads.reserve(static_cast<size_t>(cols));
  l.Types.reserve(static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    const std::string name = result.ColName(c);
    if (std::find(l.Names.begin(), l.Names.end(), name) != l.Names.end()) l.DuplicateName = true;
    l.Names.push_back(name);
    std::string key;
    AppendWireString(key, name);
    key += " : ";
    l.KeyBytes += key.size() + 2;
    std::string lead = c == 0 ? "{ " : (format == TFormat::Text ? "\", " : ", ");
    lead += key;
    if (format == TFormat::Text) lead += '"';
    l.Leads.push_back(std::move(lead));
    l.Types.push_back(result.ColType(c));
    l.Wire.push_back(SqlFieldWireOf(l.Types.back()));
  }
  l.RowEnd = format == TFormat::Text ? "\" }" : " }";
  // A column read and written anew (a date, a number) makes no row plain: not even tried.
  l.PlainRows = cols > 0 && cols <= kMaxPlainCols &&
                (format == TFormat::Text ||
                 std::none_of(l.Wire.begin(), l.Wire.end(), [](TFieldWire w) { return w == TFieldWire::kConverted; }));
  l.PlainRowBytes = 2 + l.RowEnd.size() + 4 * static_cast<size_t>(cols);  // ", ", the row's end, quotes or "null"
  for (const std::string& lead : l.Leads) l.PlainRowBytes += lead.size();
  // Leads of a slot's size at most go out by a copy of the whole slot: one
  // move of fixed size, its spare bytes written over by what follows.
  l.LeadSlots = std::all_of(l.Leads.begin(), l.Leads.end(), [](const std::string& s) { return s.size() <= kLeadSlot; });
  if (l.LeadSlots) {
    l.Slots.assign(l.Leads.size() * kLeadSlot, '\0');
    for (size_t c = 0; c < l.Leads.size(); ++c) l.Leads[c].copy(l.Slots.data() + c * kLeadSlot, l.Leads[c].size());
    l.PlainRowBytes += kLeadSlot;  // the last slot's spare bytes
  }
  return layout;
}

// A thread answers the same few statements again and again: it keeps the
// layouts it made last, found again by the columns' names and types.
std::shared_ptr<const TRowList::TLayout> TRowList::Layout(const TPgResult& result, TFormat format) {
  constexpr size_t kKept = 4;
  thread_local std::shared_ptr<const TLayout> tKept[kKept];
  thread_local size_t tNext = 0;
  const int cols = result.Cols();
  const auto same = [&](const TLayout& l) {
    if (l.Format != format || l.Names.size() != static_cast<size_t>(cols)) return false;
    for (int c = 0; c < cols; ++c) {
      const auto ci = static_cast<size_t>(c);
      if (l.Types[ci] != result.ColType(c) || l.Names[ci] != PQfname(result.Raw(), c)) return false;
    }
    return true;
  };
  for (const auto& kept : tKept)
    if (kept && same(*kept)) return kept;
  auto made = MakeLayout(result, format);
  tKept[tNext] = made;
  tNext = (tNext + 1) % kKept;
  return made;
}

TRowList::TRowList(TPgResult result, TFormat format)
    : FResult(std::move(result)), FFormat(format), FLayout(Layout(FResult, format)) {
  if (FLayout->DuplicateName && FResult.Rows() > 0) {
    // The first name given twice, as building the rows would meet it.
    const std::vector<std::string>& names = FLayout->Names;
    for (size_t c = 0; c < names.size(); ++c)
      if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(c), names[c]) !=
          names.begin() + static_cast<std::ptrdiff_t>(c))
        throw EJSONError("Duplicate object member: \"" + names[c] + "\"");
  }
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
  PGresult* const res = FResult.Raw();
  const TLayout& l = *FLayout;
  for (int c = 0; c < cols; ++c) {
    const size_t ci = static_cast<size_t>(c);
    out += l.Leads[ci];
    // libpq gives a NULL the length of an empty value: only then is it asked which.
    const int length = PQgetlength(res, row, c);
    const std::string_view text(PQgetvalue(res, row, c), static_cast<size_t>(length));
    if (FFormat == TFormat::Text) {
      AppendWireEscaped(out, text);  // NULL reads as an empty text
    } else if (length == 0 && PQgetisnull(res, row, c)) {
      out += "null";
    } else {
      AppendSqlFieldWire(out, l.Types[ci], text);
    }
  }
  out += l.RowEnd;
}

int TRowList::AppendPlainRows(std::string& out, int from, int to) const {
  // Most rows of a list hold plain integers and texts without a quote or a
  // control character: each field is looked at as it is copied, into room
  // made for many rows at once. A row that needs more stops the run, its
  // bytes taken back, for the field writer.
  const TLayout& l = *FLayout;
  if (!l.PlainRows) return from;
  const int cols = FResult.Cols();
  PGresult* const res = FResult.Raw();
  const size_t runStart = out.size();
  size_t used = runStart;                 // out's bytes written; the rest up to out.size() is room
  std::string_view texts[kMaxPlainCols];  // the row's fields, as libpq holds them
  int r = from;
  for (; r < to; ++r) {
    size_t size = l.PlainRowBytes;  // the most a plain row takes besides its values
    for (int c = 0; c < cols; ++c) {
      const int length = PQgetlength(res, r, c);
      texts[c] = std::string_view(PQgetvalue(res, r, c), static_cast<size_t>(length));
      size += static_cast<size_t>(length);
    }
    // Room grows with the run, a step at most at a time: a run cut short
    // leaves little zero-filled room behind, never more than it wrote.
    if (out.size() - used < size) out.resize(used + std::max(size, std::min(used - runStart, kRoomStep)));
    char* const start = out.data() + used;
    char* w = start;
    if (r > 0) w = Put(w, ", ", 2);
    bool plain = true;
    for (int c = 0; c < cols && plain; ++c) {
      const auto ci = static_cast<size_t>(c);
      const std::string_view text = texts[ci];
      if (l.LeadSlots) {
        std::memcpy(w, l.Slots.data() + ci * kLeadSlot, kLeadSlot);
        w += l.Leads[ci].size();
      } else {
        w = Put(w, l.Leads[ci].data(), l.Leads[ci].size());
      }
      if (FFormat == TFormat::Text) {
        plain = CopyWirePlain(w, text);  // NULL reads as an empty text
      } else if (text.empty() && PQgetisnull(res, r, c)) {
        w = Put(w, "null", 4);
      } else if (l.Wire[ci] == TFieldWire::kInteger) {
        plain = IsPlainSqlInteger(text);
        if (plain) w = Put(w, text.data(), text.size());
      } else {
        *w++ = '"';
        plain = CopyWirePlain(w, text);
        *w++ = '"';
      }
    }
    if (!plain) break;
    w = Put(w, l.RowEnd.data(), l.RowEnd.size());
    used += static_cast<size_t>(w - start);
  }
  out.resize(used);
  return r;
}

void TRowList::AppendWire(std::string& out) const {
  const int rows = FResult.Rows();
  if (rows == 0) {
    out += "[]";
    return;
  }
  // Keys and separators of every row plus the values' bytes as libpq holds
  // them: one growth of the buffer for the whole list, as a rule.
  out.reserve(out.size() + static_cast<size_t>(rows) * (FLayout->KeyBytes + 6) + PQresultMemorySize(FResult.Raw()));
  out += '[';
  for (int r = 0; r < rows; ++r) {
    r = AppendPlainRows(out, r, rows);
    if (r == rows) break;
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
  const size_t rowBytes = FLayout->KeyBytes + 6 + static_cast<size_t>(FResult.Cols()) * 2;
  if (static_cast<size_t>(rows) * rowBytes + 6 * PQresultMemorySize(FResult.Raw()) <= limit) return true;
  size_t size = 2;  // "[" and "]"; each row below comes with its separator
  std::string row;
  for (int r = 0; r < rows && size <= limit; ++r) {
    row.clear();
    if (AppendPlainRows(row, r, r + 1) == r) {
      if (r > 0) row += ", ";
      AppendRow(row, r);
    }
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
  return SqlFieldToJson(FLayout->Types[static_cast<size_t>(column)], text);
}

}  // namespace velmar
