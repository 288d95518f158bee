#include "Core/uRowList.h"

#include "Core/uSqlParams.h"

namespace velmar {

TRowList::TRowList(TPgResult result, TFormat format) : FResult(std::move(result)), FFormat(format) {
  const int cols = FResult.Cols();
  FKeys.reserve(static_cast<size_t>(cols));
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
    FKeys.push_back(std::move(key));
    FTypes.push_back(FResult.ColType(c));
  }
}

void TRowList::AppendWire(std::string& out) const {
  const int rows = FResult.Rows();
  const int cols = FResult.Cols();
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
    if (cols == 0) {
      out += "{}";
      continue;
    }
    out += "{ ";
    for (int c = 0; c < cols; ++c) {
      const size_t ci = static_cast<size_t>(c);
      if (c > 0) out += ", ";
      out += FKeys[ci];
      if (FResult.IsNull(r, c)) {
        out += FFormat == TFormat::Typed ? "null" : "\"\"";
        continue;
      }
      const std::string_view text(FResult.Value(r, c), static_cast<size_t>(FResult.Length(r, c)));
      if (FFormat == TFormat::Typed)
        AppendSqlFieldWire(out, FTypes[ci], text);
      else
        AppendWireString(out, text);
    }
    out += " }";
  }
  out += ']';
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
