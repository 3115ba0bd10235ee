#pragma once
// Which tab of the main screen is shown and which have been opened once.
// Made for the main screen; lives as long as it.

#include <QObject>
#include <QSet>
#include <QVariantList>
#include <functional>
#include <memory>

class APIs;
class StartupTasks;

class MainController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int currentTab READ currentTab NOTIFY currentTabChanged)
  Q_PROPERTY(QVariantList visitedTabs READ visitedTabList NOTIFY visitedTabsChanged)

 public:
  enum Tab { Connect = 0, Locations = 1, Apps = 2, Me = 3 };
  Q_ENUM(Tab)

  // `startup`: the run's start-up tasks, which startUp() runs (none: it does nothing).
  // `catalogue`: the screens' catalogue client when one is made, else null
  // (none: the tabs never load it).
  explicit MainController(std::shared_ptr<StartupTasks> startup = {},
                          std::function<APIs*()> catalogue = {}, QObject* parent = nullptr);

  int currentTab() const { return _currentTab; }
  QSet<int> visitedTabs() const { return _visited; }
  QVariantList visitedTabList() const;
  Q_INVOKABLE bool isVisited(int index) const { return _visited.contains(index); }

  // On a second visit to the locations tab with an empty catalogue, starts a
  // catalogue load (without waiting).
  Q_INVOKABLE void changeTab(int index);
  // A back request: false when it is let through (tab 0); otherwise shows
  // tab 0 and returns true.
  Q_INVOKABLE bool handleBack();
  // After the main screen's first frame: the once-per-run start-up tasks.
  Q_INVOKABLE void startUp();
  // The app became active again: reload the catalogue if it is stale.
  Q_INVOKABLE void onResumed();

 signals:
  void currentTabChanged();
  void visitedTabsChanged();

 private:
  APIs* _catalogue() const { return _findCatalogue ? _findCatalogue() : nullptr; }

  std::shared_ptr<StartupTasks> _startup;
  std::function<APIs*()> _findCatalogue;
  int _currentTab = 0;
  QSet<int> _visited{0};
};
