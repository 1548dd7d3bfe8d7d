#pragma once

// A caption list as a list model for the views: it follows a list of caption turns (the overlay's
// `items`) and turns each new list into the smallest insertion and removal of rows around what
// stayed, so appending a caption builds one row and leaves the others as they are. A revised caption
// is not a change of the list: its row observes the turn itself.

#include "Parlune/captions/TranscriptionItem.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace parlune::captions {

class CaptionListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QList<QObject*> items READ items WRITE setItems NOTIFY itemsChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { ItemRole = Qt::UserRole + 1 };

    explicit CaptionListModel(QObject* parent = nullptr);

    QList<QObject*> items() const;
    void setItems(const QList<QObject*>& items);
    int count() const { return static_cast<int>(m_items.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void itemsChanged();
    void countChanged();

private:
    QList<QPointer<TranscriptionItem>> m_items;
};

} // namespace parlune::captions
