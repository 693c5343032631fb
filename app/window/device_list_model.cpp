/*
 * Keeps the rows in a vector and serves them to a Qt view by role. Changes to the vector are
 * wrapped in the matching begin/end pair or followed by dataChanged, so an attached view stays in
 * step. follow() turns a whole new list into single removals, insertions and updates through the
 * methods the host can also call, and falls back to replace() when those steps miss the target.
 */
#include "app/window/device_list_model.hpp"

#include <string>
#include <unordered_set>
#include <utility>

namespace tavolet {
namespace {

QString to_qstring(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Error out_of_range(std::size_t row, std::size_t size) {
  return Error{"row " + std::to_string(row) + " is out of range (" + std::to_string(size) + " rows)"};
}

}  // namespace

DeviceListModel::DeviceListModel(std::vector<DeviceEntry> entries, QObject* parent)
    : QAbstractListModel(parent), entries_(std::move(entries)) {}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a row has no children, so a valid parent yields zero.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  // Rejects the root index, a row past the end and an index of another model, so the vector access
  // below stays in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const DeviceEntry& entry = entries_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole: return to_qstring(entry.id);
    case DetailRole: return to_qstring(entry.detail);
    case NameRole:
    case Qt::DisplayRole: return to_qstring(entry.name);
    default: return {};
  }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
  return {{IdRole, "entryId"}, {DetailRole, "detail"}, {NameRole, "name"}};
}

void DeviceListModel::replace(std::vector<DeviceEntry> entries) {
  beginResetModel();
  entries_ = std::move(entries);
  endResetModel();
}

void DeviceListModel::follow(std::vector<DeviceEntry> entries) {
  std::unordered_set<std::string> listed;
  for (const auto& entry : entries) listed.insert(entry.id);
  // Goes from the back, so that an erase shifts only rows already checked.
  for (std::size_t row = entries_.size(); row-- > 0;)
    if (!listed.contains(entries_[row].id)) (void)remove(row);
  // With [A, C] left of [A, B, C] and [A, X, C] wanted, X goes in at row 1 and C then matches at
  // row 2. Entries are copied, as the comparison at the end needs the list whole.
  for (std::size_t row = 0; row < entries.size(); ++row) {
    if (row < entries_.size() && entries_[row].id == entries[row].id) {
      if (entries_[row] != entries[row]) (void)set_row(row, entries[row]);
    } else {
      (void)insert(row, entries[row]);
    }
  }
  // [A, B] asked to follow [B, A] ends here: B is inserted at row 0, A matches at row 1, and the
  // old B is left over as a third row.
  if (entries_ != entries) replace(std::move(entries));
}

// Row size() passes insert()'s range check, so the result can be dropped.
void DeviceListModel::append(DeviceEntry entry) {
  (void)insert(entries_.size(), std::move(entry));
}

Result<void> DeviceListModel::insert(std::size_t row, DeviceEntry entry) {
  if (row > entries_.size()) return std::unexpected(out_of_range(row, entries_.size()));
  beginInsertRows({}, static_cast<int>(row), static_cast<int>(row));
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(row), std::move(entry));
  endInsertRows();
  return {};
}

Result<void> DeviceListModel::remove(std::size_t row) {
  if (row >= entries_.size()) return std::unexpected(out_of_range(row, entries_.size()));
  beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(row));
  endRemoveRows();
  return {};
}

Result<void> DeviceListModel::set_row(std::size_t row, DeviceEntry entry) {
  if (row >= entries_.size()) return std::unexpected(out_of_range(row, entries_.size()));
  entries_[row] = std::move(entry);
  QModelIndex changed = index(static_cast<int>(row));
  emit dataChanged(changed, changed, {IdRole, DetailRole, NameRole, Qt::DisplayRole});
  return {};
}

}  // namespace tavolet
