// Test helper shared by the tests that load real QML.
#pragma once

#include <QQuickItem>
#include <QString>

// Finds a named item by the visual tree too (Repeater delegates and popup
// contents are not QObject children of what holds them).
inline QQuickItem* findItem(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (auto* child : from->childItems())
    if (auto* hit = findItem(child, name)) return hit;
  return nullptr;
}
