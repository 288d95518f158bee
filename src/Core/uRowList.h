#pragma once
// Rows of a result kept as the server sent them and written to the wire
// straight from the result: no JSON value per row, key or field. Every byte
// is the one the JSON rows would give (SqlFieldToJson per field, members in
// column order), and ToJson() builds those rows for a reader that wants them.

#include "Core/uJson.h"
#include "Core/uPgConnection.h"
#include "Core/uSqlParams.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class TRowList : public IWireValue {
 public:
  enum class TFormat {
    Typed,  // by column type, NULL as null (the command base's rows)
    Text    // every field as its text, NULL as an empty text (the legacy "query")
  };

  // Raises EJSONError "Duplicate object member: \"x\"" when two columns share
  // a name and there is a row to build, as building the JSON rows would.
  TRowList(TPgResult result, TFormat format);
  // A large result's memory goes back to the system with it.
  ~TRowList() override;
  TRowList(const TRowList&) = delete;
  TRowList& operator=(const TRowList&) = delete;

  size_t Count() const { return static_cast<size_t>(FResult.Rows()); }
  void AppendWire(std::string& out) const override;
  // Whether AppendWire writes at most `limit` bytes. A result that cannot
  // reach it is not measured; otherwise the rows are counted one by one
  // without being kept, stopping at the first that takes it past the limit.
  bool WireWithin(size_t limit) const;
  // Counted before written: a list past `room` writes nothing.
  bool AppendWireWithin(std::string& out, size_t room) const override;
  json::value ToJson() const override;
  json::array ToArray() const;

  // For a reply that also reads a few fields of its rows (a total, a flag):
  // the column's index by name, -1 when the result has none, and one field
  // as the JSON rows would hold it (null for NULL, "" in the Text format).
  int Column(std::string_view name) const;
  json::value Field(size_t row, int column) const;

 private:
  void AppendRow(std::string& out, int row) const;  // "{ … }", field by field
  // The rows of [from, to) whose every field goes out as it came (no escape,
  // no conversion), each after ", " but the first of the list: the first row
  // not written (one that is not plain, or `to`).
  int AppendPlainRows(std::string& out, int from, int to) const;
  static constexpr int kMaxPlainCols = 32;  // a wider row goes field by field

  // How a result of these columns is written: the same for every result of
  // one statement, so a thread keeps the last few it made (Layout).
  struct TLayout {
    TFormat Format = TFormat::Text;
    std::vector<std::string> Names;  // the columns, as the result names them
    bool DuplicateName = false;      // two columns share a name
    // What goes before each column's value: the row's opening or the
    // separator, and the key. In the Text format every value is a string, so
    // its quotes travel here too (the closing one of the value before).
    std::vector<std::string> Leads;
    std::string_view RowEnd;       // " }", or "\" }" in the Text format
    std::vector<uint32_t> Types;   // column type oids
    std::vector<TFieldWire> Wire;  // how each column's values are written (the Typed format)
    size_t KeyBytes = 0;           // all keys ("\"name\" : ") and separators, for the size estimate
    bool PlainRows = false;        // whether a row may go out as it came (AppendPlainRows)
    size_t PlainRowBytes = 0;      // the most such a row takes besides its values
    bool LeadSlots = false;        // every lead fits a slot: Slots holds them, kLeadSlot bytes each
    std::string Slots;
  };
  static constexpr size_t kLeadSlot = 32;
  // The layout of `result`'s columns in `format`, made or found again.
  static std::shared_ptr<const TLayout> Layout(const TPgResult& result, TFormat format);
  static std::shared_ptr<const TLayout> MakeLayout(const TPgResult& result, TFormat format);

  TPgResult FResult;
  TFormat FFormat;
  std::shared_ptr<const TLayout> FLayout;
};

using TRowListPtr = std::shared_ptr<const TRowList>;

}  // namespace velmar
