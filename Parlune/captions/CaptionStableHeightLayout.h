#pragma once

// A container that places its children at its top-left corner and reports a height that does not
// shrink while `retainsHeight` is set, as long as neither its width nor its font size changes. A live
// caption whose draft text gets shorter, or whose translation is briefly replaced by a shorter one,
// thus keeps its height and the caption list below it does not jump.
//
// The rule is split into two passes: the size report reads the cache and never changes it; the
// placement resets or grows it. `StableHeight` holds both passes without Qt Quick so they can be
// tested on their own; the item runs them, size report first, as soon as its width, its parameters
// or a child's size change, so a list that creates a row knows its height at once.

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace parlune::captions {

namespace StableHeight {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A child's size at a proposed width, or at its own width when none is given.
using Child = std::function<Size(std::optional<double> width)>;

struct Cache {
    std::optional<double> width;    // bounds width of the last placement
    std::optional<double> fontSize; // font size at the last placement
    double height = 0;              // tallest content placed since the last reset
    bool operator==(const Cache&) const = default;
};

// An absent, infinite or NaN width is unspecified; a negative one counts as 0.
Size measure(std::optional<double> proposedWidth, const std::vector<Child>& children);
Size sizeThatFits(std::optional<double> proposedWidth, const std::vector<Child>& children, const Cache& cache,
                  double fontSize, bool retainsHeight);
// Places the children at the origin with the bounds' width (the caller does that) and updates the cache.
void place(double boundsWidth, const std::vector<Child>& children, Cache& cache, double fontSize, bool retainsHeight);

} // namespace StableHeight

class CaptionStableHeightLayout : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double fontSize READ fontSize WRITE setFontSize NOTIFY fontSizeChanged)
    Q_PROPERTY(bool retainsHeight READ retainsHeight WRITE setRetainsHeight NOTIFY retainsHeightChanged)

public:
    explicit CaptionStableHeightLayout(QQuickItem* parent = nullptr);

    double fontSize() const { return m_fontSize; }
    void setFontSize(double value);
    bool retainsHeight() const { return m_retainsHeight; }
    void setRetainsHeight(bool value);

    const StableHeight::Cache& cache() const { return m_cache; }

signals:
    void fontSizeChanged();
    void retainsHeightChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void watch(QQuickItem* child);
    void relayout();
    void layout();

    double m_fontSize = 0;
    bool m_retainsHeight = false;
    StableHeight::Cache m_cache;
    bool m_layingOut = false;
    bool m_again = false;
};

} // namespace parlune::captions
