/*
 * Measures the visible children at the item's own width, lays them on top of each other at the
 * origin and reports the tallest as the implicit height, held up by the cached height while that
 * still applies. Changes of font size, retention, width, and child set, size or visibility all
 * lead to `relayout`, which folds requests raised during a layout into further passes. Each pass
 * reads the cache for the report before the placement updates it.
 */
#include "Parlune/captions/CaptionStableHeightLayout.h"
#include "core/PropertyUpdate.h"

#include <algorithm>
#include <cmath>

namespace parlune::captions {

namespace StableHeight {

Size measure(std::optional<double> proposedWidth, const std::vector<Child>& children)
{
    std::optional<double> width;
    if (proposedWidth && std::isfinite(*proposedWidth))
        width = std::max(*proposedWidth, 0.0);
    Size result;
    for (const Child& child : children) {
        const Size size = child(width);
        result.width = std::max(result.width, size.width);
        result.height = std::max(result.height, size.height);
    }
    // A usable proposal is the result even when a child answers with another width: children 120
    // and 80 wide at a proposal of 100 give 100.
    if (width)
        result.width = *width;
    return result;
}

Size sizeThatFits(std::optional<double> proposedWidth, const std::vector<Child>& children, const Cache& cache,
                  double fontSize, bool retainsHeight)
{
    const Size measured = measure(proposedWidth, children);
    // With a cache of width 300, font size 16 and height 60, content now 40 high still reports 60;
    // at width 310 or font size 17 it reports 40.
    const bool retained =
        retainsHeight && cache.width == measured.width && cache.fontSize && *cache.fontSize == fontSize;
    return {measured.width, std::max(measured.height, retained ? cache.height : 0.0)};
}

void place(double boundsWidth, const std::vector<Child>& children, Cache& cache, double fontSize, bool retainsHeight)
{
    const Size measured = measure(boundsWidth, children);
    // The reset must come before the maximum is taken, so that the height restarts from the
    // present content. Without retention this happens at each placement, and the cache then holds
    // just the latest height.
    if (cache.width != boundsWidth || cache.fontSize != fontSize || !retainsHeight)
        cache.height = 0;
    cache.width = boundsWidth;
    cache.fontSize = fontSize;
    cache.height = std::max(cache.height, measured.height);
}

} // namespace StableHeight

CaptionStableHeightLayout::CaptionStableHeightLayout(QQuickItem* parent) : QQuickItem(parent) {}

void CaptionStableHeightLayout::setFontSize(double value)
{
    if (!updateField(m_fontSize, value))
        return;
    emit fontSizeChanged();
    relayout();
}

void CaptionStableHeightLayout::setRetainsHeight(bool value)
{
    if (!updateField(m_retainsHeight, value))
        return;
    emit retainsHeightChanged();
    relayout();
}

void CaptionStableHeightLayout::componentComplete()
{
    QQuickItem::componentComplete();
    relayout();
}

void CaptionStableHeightLayout::itemChange(ItemChange change, const ItemChangeData& value)
{
    if (change == ItemChildAddedChange)
        watch(value.item);
    if (change == ItemChildAddedChange || change == ItemChildRemovedChange)
        relayout();
    QQuickItem::itemChange(change, value);
}

void CaptionStableHeightLayout::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A change of height alone needs no layout: the children depend only on the width, and the
    // height may itself follow the implicit height set by `layout`.
    if (newGeometry.width() != oldGeometry.width())
        relayout();
}

void CaptionStableHeightLayout::watch(QQuickItem* child)
{
    connect(child, &QQuickItem::implicitHeightChanged, this, &CaptionStableHeightLayout::relayout);
    connect(child, &QQuickItem::implicitWidthChanged, this, &CaptionStableHeightLayout::relayout);
    connect(child, &QQuickItem::visibleChanged, this, &CaptionStableHeightLayout::relayout);
}

void CaptionStableHeightLayout::relayout()
{
    // Properties are set while QML is still creating the item; `componentComplete` then runs the
    // first layout with all of them in place.
    if (!isComponentComplete())
        return;
    // Laying out resizes the children, whose heights then report back here: run again instead.
    if (m_layingOut) {
        m_again = true;
        return;
    }
    m_layingOut = true;
    // The bound of four keeps sizes that go on changing each other from looping for ever; a
    // request raised in the last pass is not run.
    for (int pass = 0; pass < 4; ++pass) {
        m_again = false;
        layout();
        if (!m_again)
            break;
    }
    m_layingOut = false;
}

void CaptionStableHeightLayout::layout()
{
    // A hidden child is no child: the caption turn shows one of its cards or none.
    std::vector<QQuickItem*> shown;
    for (QQuickItem* child : childItems())
        if (child->isVisible())
            shown.push_back(child);
    std::vector<StableHeight::Child> children;
    children.reserve(shown.size());
    for (QQuickItem* child : shown) {
        // Measuring at a width really resizes the child, so after the two passes below the shown
        // children already have the bounds' width.
        children.emplace_back([child](std::optional<double> width) {
            if (!width)
                return StableHeight::Size{child->implicitWidth(), child->implicitHeight()};
            // Text wraps at its width at once, so its implicit height is the height at that width.
            child->setWidth(*width);
            return StableHeight::Size{*width, child->implicitHeight()};
        });
    }
    const double boundsWidth = width();
    const StableHeight::Size reported =
        StableHeight::sizeThatFits(boundsWidth, children, m_cache, m_fontSize, m_retainsHeight);
    StableHeight::place(boundsWidth, children, m_cache, m_fontSize, m_retainsHeight);
    for (QQuickItem* child : shown) {
        child->setPosition({0, 0});
        child->setHeight(child->implicitHeight());
    }
    // Asked without a proposal, the children answer with their own widths; a proposal would only
    // echo the item's current width.
    setImplicitWidth(StableHeight::measure(std::nullopt, children).width);
    setImplicitHeight(reported.height);
}

} // namespace parlune::captions
