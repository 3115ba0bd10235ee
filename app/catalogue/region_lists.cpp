/*
 * Turns server records into the rows of five list models and keeps their selection marks in step.
 * `RegionLists` groups, orders and names the rows, then hands them to the models, which compare
 * them with what they hold and signal the smallest change they can. Each model remembers its
 * selected key apart from its rows, so `select` may come before or after the lists are filled.
 * Full records stay in `RegionLists`, where `find` looks them up by id.
 */
#include "app/catalogue/region_lists.h"

#include <QMap>

#include "app/catalogue/country.h"

namespace {

constexpr int kHotRegions = 8;

}  // namespace

ServerItem ServerItem::of(const Vpn& server) {
  return {server.id, server.countryNames, server.countryCode};
}

// A key that no row has simply clears the old mark. All rows are scanned, so rows sharing a key
// are marked together.
void RecordListModel::setSelected(const QString& key) {
  if (key == _selected) return;
  // The new key is stored before any signal, because views read `data` again in response and must
  // see the new mark.
  const QString before = std::exchange(_selected, key);
  for (int i = 0; i < rowCount(); ++i) {
    const QString k = keyAt(i);
    if (k == before || k == key) emit dataChanged(index(i), index(i), {selectedRole()});
  }
}

void ServerListModel::setServers(QList<ServerItem> servers) {
  replaceRows(_rows, std::move(servers), [](const ServerItem& s) { return s.id; });
}

int ServerListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid and out-of-range indexes before the row is read.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const ServerItem& s = _rows[index.row()];
  switch (role) {
    case ServerRole: return QVariant::fromValue(s);
    case SelectedRole: return s.id == _selected;
  }
  return {};
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
  return {{ServerRole, "server"}, {SelectedRole, "selected"}};
}

void RegionListModel::setRegions(QList<RegionRow> regions) {
  replaceRows(_rows, std::move(regions), [](const RegionRow& r) { return r.code; });
}

int RegionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant RegionListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const RegionRow& r = _rows[index.row()];
  switch (role) {
    case CodeRole: return r.code;
    case NameRole: return r.name;
    case CountRole: return r.count;
    // `_selected` starts empty, so a row with an empty code is marked from the start.
    case SelectedRole: return r.code == _selected;
    case ServerRole: return QVariant::fromValue(r.server);
  }
  return {};
}

QHash<int, QByteArray> RegionListModel::roleNames() const {
  return {{CodeRole, "code"},
          {NameRole, "name"},
          {CountRole, "count"},
          {SelectedRole, "selected"},
          {ServerRole, "server"}};
}

// With the same codes in the same order, each group's list model is kept and updated, so delegates
// bound to it survive. Any added, removed or moved code rebuilds all rows with new models.
// `replaceRows` does not fit here, since a row holds a model and not plain values.
void ServerGroupListModel::setGroups(const QList<ServerGroup>& groups) {
  const bool sameKeys =
      std::equal(_rows.begin(), _rows.end(), groups.begin(), groups.end(),
                 [](const Row& a, const ServerGroup& b) { return a.code == b.code; });
  if (sameKeys) {
    for (int i = 0; i < _rows.size(); ++i) {
      Row& row = _rows[i];
      // Read before the update below, or a change in the count could not be detected.
      const int before = row.servers->count();
      row.servers->setServers(groups[i].servers);
      QList<int> roles;
      if (row.name != groups[i].name) {
        row.name = groups[i].name;
        roles << NameRole;
      }
      if (row.servers->count() != before) roles << CountRole;
      if (!roles.isEmpty()) emit dataChanged(index(i), index(i), roles);
    }
    return;
  }
  QList<Row> next;
  for (const ServerGroup& g : groups) {
    auto* servers = new ServerListModel(this);
    servers->setServers(g.servers);
    // A new list knows no selection yet; without this the mark would vanish after a rebuild.
    servers->setSelected(_selected);
    next.append({g.code, g.name, servers});
  }
  beginResetModel();
  // After the swap `next` holds the old rows, whose models are released once the reset is over.
  std::swap(_rows, next);
  endResetModel();
  emit countChanged();
  // Delegates of the old rows may still hold their lists until they go.
  for (const Row& row : next) row.servers->deleteLater();
}

// The groups have no selected role of their own: the id is passed to each inner list and stored
// for lists made later.
void ServerGroupListModel::setSelected(const QString& id) {
  _selected = id;
  for (const Row& row : _rows) row.servers->setSelected(id);
}

int ServerGroupListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant ServerGroupListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const Row& r = _rows[index.row()];
  switch (role) {
    case CodeRole: return r.code;
    case NameRole: return r.name;
    case CountRole: return r.servers->count();
    case ServersRole: return QVariant::fromValue(r.servers);
  }
  return {};
}

QHash<int, QByteArray> ServerGroupListModel::roleNames() const {
  return {{CodeRole, "code"}, {NameRole, "name"}, {CountRole, "count"}, {ServersRole, "servers"}};
}

RegionLists::RegionLists(QObject* parent) : QObject(parent) {}

// Makes two passes because the lists differ in their rules. The hot regions merge codes regardless
// of case and drop China nodes only on request; the groups keep codes as written and never contain
// China nodes. One server under "jp" and one under "JP" give a single hot row with count 2, but
// two groups.
void RegionLists::setCatalogue(const QList<Vpn>& servers, bool hideChina) {
  _catalogue = servers;

  QMap<QString, int> counts;
  // Points into `servers`, which must stay unchanged until the hot rows are built.
  QMap<QString, const Vpn*> first;
  for (const Vpn& s : servers) {
    if (hideChina && country::isChinaNode(s)) continue;
    const QString code = s.countryCode.toUpper();
    if (!counts.contains(code)) first.insert(code, &s);
    counts[code] += 1;
  }
  QList<RegionRow> hot;
  for (const QString& code : country::sortRegions(counts).mid(0, kHotRegions)) {
    const Vpn& s = *first[code];
    hot.append(
        {code, country::countryDisplayName(code, s.countryNames), counts[code], ServerItem::of(s)});
  }
  _hot.setRegions(std::move(hot));

  // Grouped by the code exactly as written: "jp" and "JP" are two groups.
  QMap<QString, ServerGroup> groups;
  QMap<QString, int> sizes;
  QList<ServerItem> china;
  for (const Vpn& s : servers) {
    // Independent of `hideChina`: China nodes go to their own list in either case.
    if (country::isChinaNode(s)) {
      china.append(ServerItem::of(s));
      continue;
    }
    ServerGroup& g = groups[s.countryCode];
    // The first server names the group, so this test must come before the append.
    if (g.servers.isEmpty()) g.name = s.countryNames;
    g.servers.append(ServerItem::of(s));
    sizes[s.countryCode] += 1;
  }
  QList<ServerGroup> sorted;
  for (const QString& code : country::sortRegions(sizes)) {
    ServerGroup g = groups.value(code);
    g.code = code;
    // `g.name` still holds the first server's text here and serves as the fallback name.
    g.name = country::countryDisplayName(code, g.name);
    sorted.append(std::move(g));
  }
  _groups.setGroups(sorted);
  _china.setServers(std::move(china));
}

// The records are kept besides the rows so that `find` can return a recent server that has left
// the catalogue.
void RegionLists::setRecent(const QList<Vpn>& servers) {
  _recentRecords = servers;
  QList<ServerItem> items;
  for (const Vpn& s : servers) items.append(ServerItem::of(s));
  _recent.setServers(std::move(items));
}

void RegionLists::setPsiphon(const PsiphonConfig& config, const QString& automaticName) {
  // The empty code is the automatic row's key. Psiphon rows carry count 0 and an empty server.
  QList<RegionRow> rows{{QString(), automaticName, 0, {}}};
  for (const auto& c : config.servers) rows.append({c.country, c.countryName, 0, {}});
  _psiphon.setRegions(std::move(rows));
}

void RegionLists::select(const Vpn& server, const QString& psiphonRegion) {
  // Hot rows are keyed by upper-case code, so the server's code must be converted to match.
  _hot.setSelected(server.countryCode.toUpper());
  _groups.setSelected(server.id);
  _china.setSelected(server.id);
  _recent.setSelected(server.id);
  _psiphon.setSelected(psiphonRegion);
}

// The catalogue is searched first, so its record wins over a recent one with the same id. It holds
// hidden China nodes too. The result is a copy and stays valid when the lists are replaced.
std::optional<Vpn> RegionLists::find(const QString& id) const {
  for (const QList<Vpn>* list : {&_catalogue, &_recentRecords})
    for (const Vpn& s : *list)
      if (s.id == id) return s;
  return std::nullopt;
}
