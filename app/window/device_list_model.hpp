#pragma once
// The list behind the paired-devices window. The host replaces it whole or edits
// it row by row; the window's list view follows every insertion, removal and change.
// Belongs to the UI thread.
#include <cstddef>
#include <vector>

#include <QAbstractListModel>

#include "app/window/device_entry.hpp"
#include "core/util/error.hpp"

namespace tavolet {

class DeviceListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  // Role names the window's delegates read ("id" is reserved in QML).
  enum Role { IdRole = Qt::UserRole + 1, DetailRole, NameRole };

  explicit DeviceListModel(std::vector<DeviceEntry> entries = {}, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<DeviceEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  void replace(std::vector<DeviceEntry> entries);
  // Becomes `entries` row by row: rows whose id is no longer listed are removed, new
  // ids inserted where they are listed, rows that keep their id stay in place (changed
  // when their text did), so the view keeps its scrolling and the rows it has built.
  // Kept ids are expected in the order they had; otherwise the list is replaced whole.
  void follow(std::vector<DeviceEntry> entries);
  void append(DeviceEntry entry);
  // row may equal size() (append). Out-of-range rows are errors and change nothing.
  Result<void> insert(std::size_t row, DeviceEntry entry);
  Result<void> remove(std::size_t row);
  Result<void> set_row(std::size_t row, DeviceEntry entry);

 private:
  std::vector<DeviceEntry> entries_;
};

}  // namespace tavolet
