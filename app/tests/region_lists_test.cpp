// The location lists as list models: rows from the catalogue, updates in
// place (a reset only when the set of rows changes, the selection mark moved
// on two rows), the full record found again by id, and no connection data in
// any role.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "app/catalogue/api_services.h"
#include "app/catalogue/region_lists.h"
#include "app/connection/home_controller.h"
#include "app/home/location_picker.h"

namespace {

Vpn server(const QString& id, const QString& code, bool china = false) {
  Vpn s;
  s.id = id;
  s.countryCode = code;
  s.countryNames = code + QStringLiteral(" city");
  s.serverIp = QStringLiteral("198.51.100.") + id;
  s.username = QStringLiteral("user") + id;
  s.password = QStringLiteral("secret") + id;
  s.isChina = china;
  return s;
}

// Order and positions matter, because the tests index into this list. JP has two servers so that
// it outranks US although US comes first, kCatalogue[1] and [2] are the two rows of the JP group,
// and id 5 is the one record marked as China.
const QList<Vpn> kCatalogue{server("1", "US"), server("2", "JP"), server("3", "JP"),
                            server("4", "DE"), server("5", "CN", true)};

QStringList codes(const RegionListModel& model) {
  QStringList out;
  for (const RegionRow& r : model.regions()) out << r.code;
  return out;
}

QStringList ids(const ServerListModel& model) {
  QStringList out;
  for (const ServerItem& s : model.servers()) out << s.id;
  return out;
}

// Every row's roles, as QML reads them.
QVariantList rowsOf(const QAbstractItemModel& model) {
  // Walks roleNames() instead of a fixed list of roles, so a role added to a model later is
  // checked without touching this helper.
  QVariantList rows;
  for (int i = 0; i < model.rowCount(); ++i) {
    QVariantMap row;
    const auto names = model.roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
      row.insert(QString::fromUtf8(it.value()), model.data(model.index(i, 0), it.key()));
    rows << row;
  }
  return rows;
}

}  // namespace

class RegionListsTest : public QObject {
  Q_OBJECT

 private slots:
  void catalogueRows() {
    RegionLists lists;
    lists.setCatalogue(kCatalogue, false);
    // JP leads with two servers; the three regions with one server each follow as US, CN, DE,
    // which is neither catalogue order nor alphabetical.
    QCOMPARE(codes(*lists.hotRegions()), (QStringList{"JP", "US", "CN", "DE"}));
    QCOMPARE(lists.hotRegions()->regions().first().count, 2);
    // The region's own server is the first JP record in catalogue order, id 2 and not id 3.
    QCOMPARE(lists.hotRegions()->regions().first().server.id, QStringLiteral("2"));
    ServerGroupListModel* groups = lists.proxyGroups();
    QCOMPARE(groups->rowCount(), 3);  // no China node
    QCOMPARE(groups->codeAt(0), QStringLiteral("JP"));
    QCOMPARE(ids(*groups->serversAt(0)), (QStringList{"2", "3"}));
    QCOMPARE(groups->data(groups->index(0), ServerGroupListModel::CountRole).toInt(), 2);
    QCOMPARE(ids(*lists.chinaServers()), QStringList{"5"});
    // The second argument hides China: CN drops out of the hot regions and the other three keep
    // their order.
    lists.setCatalogue(kCatalogue, true);
    QCOMPARE(codes(*lists.hotRegions()), (QStringList{"JP", "US", "DE"}));
  }

  void noRoleCarriesConnectionData() {
    RegionLists lists;
    lists.setCatalogue(kCatalogue, false);
    // Gives the recent list a row; with an empty model the loop below would have nothing to look
    // at.
    lists.setRecent({server("7", "FR")});
    const QAbstractItemModel* models[] = {lists.hotRegions(), lists.proxyGroups(),
                                          lists.proxyGroups()->serversAt(0), lists.chinaServers(),
                                          lists.recentServers()};
    for (const QAbstractItemModel* model : models) {
      // The tester checks the model's indexes, parents and row counts against Qt's rules and
      // reports breaches as test failures. It takes a non-const pointer, hence the cast.
      QAbstractItemModelTester tester(const_cast<QAbstractItemModel*>(model));
      for (const QVariant& row : rowsOf(*model)) {
        for (const QVariant& value : row.toMap()) {
          const QMetaType type = value.metaType();
          // A ServerItem held in a QVariant has no plain text form to search, so its countryNames
          // is taken out by hand. The two property checks after the loops cover the rest of that
          // type.
          const QString text = type == QMetaType::fromType<ServerItem>()
                                   ? value.value<ServerItem>().countryNames
                                   : value.toString();
          QVERIFY2(!text.contains(QLatin1String("secret")) && !text.contains(QLatin1String("user")),
                   qPrintable(text));
        }
      }
    }
    // indexOfProperty gives -1 for a name that isn't declared, so QML can't reach these values
    // through a ServerItem either.
    QCOMPARE(ServerItem::staticMetaObject.indexOfProperty("password"), -1);
    QCOMPARE(ServerItem::staticMetaObject.indexOfProperty("serverAddress"), -1);
  }

  // Nor does any property of the controllers QML holds: server records stay
  // in C++.
  void controllersShowNoServerRecords() {
    const QMetaObject* controllers[] = {&HomeController::staticMetaObject, &APIs::staticMetaObject,
                                        &LocationPicker::staticMetaObject};
    for (const QMetaObject* mo : controllers) {
      // Starting at propertyOffset() leaves out the properties inherited from the base classes and
      // checks those the controller declares itself.
      for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        // Plain variant lists are refused along with Vpn, since a list can hold records without
        // its type showing it.
        QVERIFY2(p.metaType() != QMetaType::fromType<Vpn>() &&
                     p.metaType() != QMetaType::fromType<QVariantList>(),
                 qPrintable(QStringLiteral("%1::%2").arg(mo->className(), p.name())));
      }
    }
  }

  // The same servers again (a reload, a new language) leave the rows and
  // their delegates alone; a changed name is told for that row only.
  void sameSetUpdatesInPlace() {
    RegionLists lists;
    lists.setCatalogue(kCatalogue, false);
    ServerGroupListModel* groups = lists.proxyGroups();
    // Kept to be compared after the next updates: the same pointer must come back, as a view bound
    // to this model would otherwise lose its rows.
    ServerListModel* jp = groups->serversAt(0);
    QSignalSpy groupReset(groups, &QAbstractItemModel::modelReset);
    QSignalSpy hotReset(lists.hotRegions(), &QAbstractItemModel::modelReset);
    QSignalSpy hotChanged(lists.hotRegions(), &QAbstractItemModel::dataChanged);
    QSignalSpy jpChanged(jp, &QAbstractItemModel::dataChanged);
    lists.setCatalogue(kCatalogue, false);
    QVERIFY(groupReset.isEmpty() && hotReset.isEmpty() && hotChanged.isEmpty());

    QList<Vpn> renamed = kCatalogue;
    // Index 2 is id 3, the second row of the JP group. The hot region for JP carries id 2, so its
    // row has nothing new to tell, and the one signal expected is for row 1 of the JP servers.
    renamed[2].countryNames = QStringLiteral("Osaka");
    lists.setCatalogue(renamed, false);
    QVERIFY(groupReset.isEmpty() && hotReset.isEmpty() && hotChanged.isEmpty());
    QCOMPARE(groups->serversAt(0), jp);
    QCOMPARE(jpChanged.size(), 1);
    QCOMPARE(jpChanged.first().at(0).toModelIndex().row(), 1);
    QCOMPARE(jp->servers().at(1).countryNames, QStringLiteral("Osaka"));

    // A new server in a group changes that group's count, not the groups.
    QSignalSpy groupChanged(groups, &QAbstractItemModel::dataChanged);
    // JP grows from two servers to three and stays the first group, so the set and order of groups
    // hold and row 0 reports its new count.
    renamed.append(server("6", "JP"));
    lists.setCatalogue(renamed, false);
    QVERIFY(groupReset.isEmpty() && hotReset.isEmpty());
    QCOMPARE(groupChanged.size(), 1);
    QCOMPARE(groupChanged.first().at(0).toModelIndex().row(), 0);
    QCOMPARE(groups->data(groups->index(0), ServerGroupListModel::CountRole).toInt(), 3);
    QCOMPARE(lists.hotRegions()->regions().first().count, 3);

    // A new country reorders the regions: a reset, with the selection kept.
    lists.select(kCatalogue[0], QString());
    // Three SG servers add a country that was not there before, so both region models have to
    // reset, once each.
    renamed.append({server("8", "SG"), server("9", "SG"), server("10", "SG")});
    lists.setCatalogue(renamed, false);
    QCOMPARE(groupReset.size(), 1);
    QCOMPARE(hotReset.size(), 1);
    // The row is looked up by code because the reset may have moved US.
    const int us = static_cast<int>(codes(*lists.hotRegions()).indexOf("US"));
    QVERIFY(lists.hotRegions()
                ->data(lists.hotRegions()->index(us), RegionListModel::SelectedRole)
                .toBool());
    // Each group's model is told the selected id, also the groups that don't contain server 1, so
    // selected() is no proof that the server is in that group.
    for (int i = 0; i < groups->rowCount(); ++i) {
      QCOMPARE(groups->serversAt(i)->selected(), QStringLiteral("1"));
    }
  }

  void selectionMovesOnTwoRows() {
    RegionLists lists;
    lists.setCatalogue(kCatalogue, false);
    // Gives three Psiphon rows: "Auto" at 0, US at 1 and JP at 2. An empty region in select()
    // marks row 0.
    lists.setPsiphon(PsiphonConfig::fromJson(
                         QJsonObject{{"servers", QJsonArray{QJsonObject{{"country", "US"}},
                                                            QJsonObject{{"country", "JP"}}}}}),
                     QStringLiteral("Auto"));
    lists.select(kCatalogue[1], QString());
    ServerListModel* jp = lists.proxyGroups()->serversAt(0);
    RegionListModel* psiphon = lists.psiphonRegions();
    QVERIFY(jp->data(jp->index(0), ServerListModel::SelectedRole).toBool());
    QVERIFY(psiphon->data(psiphon->index(0), RegionListModel::SelectedRole).toBool());

    QSignalSpy jpChanged(jp, &QAbstractItemModel::dataChanged);
    QSignalSpy jpReset(jp, &QAbstractItemModel::modelReset);
    QSignalSpy psiphonChanged(psiphon, &QAbstractItemModel::dataChanged);
    QSignalSpy hotChanged(lists.hotRegions(), &QAbstractItemModel::dataChanged);
    // Moves both marks at once: in the JP servers from row 0 to row 1, in the Psiphon regions from
    // row 0 to row 2.
    lists.select(kCatalogue[2], QStringLiteral("JP"));
    QVERIFY(jpReset.isEmpty());
    // One signal for the row that loses the mark and one for the row that gains it. The third
    // signal argument lists the changed roles, and naming SelectedRole alone spares the delegates
    // from reading the others again.
    QCOMPARE(jpChanged.size(), 2);
    for (const auto& signal : jpChanged)
      QCOMPARE(signal.at(2).value<QList<int>>(), QList<int>{ServerListModel::SelectedRole});
    QVERIFY(!jp->data(jp->index(0), ServerListModel::SelectedRole).toBool());
    QVERIFY(jp->data(jp->index(1), ServerListModel::SelectedRole).toBool());
    QCOMPARE(psiphonChanged.size(), 2);
    QVERIFY(psiphon->data(psiphon->index(2), RegionListModel::SelectedRole).toBool());
    QVERIFY(hotChanged.isEmpty());  // the same country
  }

  void findGivesTheFullRecord() {
    RegionLists lists;
    lists.setCatalogue(kCatalogue, false);
    // Id 2 is now in both the catalogue and the recent list, and the password tells which copy
    // find() returned.
    Vpn recent = server("2", "JP");
    recent.password = QStringLiteral("old");
    lists.setRecent({recent, server("9", "FR")});
    QCOMPARE(lists.find("4"), kCatalogue[3]);
    QCOMPARE(lists.find("2")->password, QStringLiteral("secret2"));  // the catalogue's first
    QCOMPARE(lists.find("9")->password, QStringLiteral("secret9"));  // only recent
    // An id in neither list gives an empty result, which callers have to test before they
    // dereference it.
    QVERIFY(!lists.find("99"));
  }
};

// Runs on a QCoreApplication, so no display is needed; the models work without any GUI class.
QTEST_GUILESS_MAIN(RegionListsTest)
#include "region_lists_test.moc"
