/*
 * Turns each list handed in into at most one removal and one insertion of adjacent rows. setItems
 * drops foreign objects, measures what the old and new lists share at both ends and replaces what
 * lies between. The rows are QPointers that own nothing, so a deleted turn leaves a null row until
 * a later list replaces it.
 */
#include "Parlune/captions/CaptionListModel.h"

#include <algorithm>

namespace parlune::captions {

CaptionListModel::CaptionListModel(QObject* parent) : QAbstractListModel(parent) {}

QList<QObject*> CaptionListModel::items() const
{
    QList<QObject*> objects;
    objects.reserve(m_items.size());
    for (const auto& item : m_items)
        objects.append(item.data());
    return objects;
}

void CaptionListModel::setItems(const QList<QObject*>& objects)
{
    QList<TranscriptionItem*> next;
    next.reserve(objects.size());
    for (QObject* object : objects)
        if (auto* item = qobject_cast<TranscriptionItem*>(object))
            next.append(item);

    const qsizetype oldCount = m_items.size();
    const qsizetype newCount = next.size();
    // What stayed at both ends keeps its rows; the middle is replaced.
    qsizetype prefix = 0;
    while (prefix < oldCount && prefix < newCount && m_items[prefix] == next[prefix])
        ++prefix;
    qsizetype suffix = 0;
    // Counting only what the prefix left keeps a row from being matched twice: for [A, A] becoming
    // [A] the prefix is 1, the suffix 0, and row 1 is removed.
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           m_items[oldCount - 1 - suffix] == next[newCount - 1 - suffix])
        ++suffix;

    // For [A, B, C, D] becoming [A, X, D], prefix and suffix are 1, so two rows go and one comes,
    // both at row 1.
    const qsizetype removed = oldCount - prefix - suffix;
    const qsizetype inserted = newCount - prefix - suffix;
    if (removed == 0 && inserted == 0)
        return;
    if (removed > 0) {
        beginRemoveRows({}, static_cast<int>(prefix), static_cast<int>(prefix + removed - 1));
        m_items.remove(prefix, removed);
        endRemoveRows();
    }
    if (inserted > 0) {
        beginInsertRows({}, static_cast<int>(prefix), static_cast<int>(prefix + inserted - 1));
        for (qsizetype i = 0; i < inserted; ++i)
            m_items.insert(prefix + i, next[prefix + i]);
        endInsertRows();
    }
    // Sent after both steps, so a listener that reads items sees the finished list.
    emit itemsChanged();
    if (oldCount != newCount)
        emit countChanged();
}

int CaptionListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant CaptionListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || role != ItemRole)
        return {};
    return QVariant::fromValue(static_cast<QObject*>(m_items[index.row()].data()));
}

QHash<int, QByteArray> CaptionListModel::roleNames() const
{
    return {{ItemRole, "item"}};
}

} // namespace parlune::captions
