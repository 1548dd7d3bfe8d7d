import QtQuick
import Parlune.captions

// The floating panel's content: the overlay view, and thin edges that resize the frameless window.
Item {
    id: panel

    required property OverlayViewModel viewModel
    // The application's AppSettings.
    required property QtObject settings

    readonly property OverlayView overlay: overlayView

    OverlayView {
        id: overlayView
        anchors.fill: parent
        viewModel: panel.viewModel
        settings: panel.settings
    }

    Repeater {
        model: [{
                "edges": Qt.LeftEdge,
                "x": 0,
                "y": 6,
                "w": 6,
                "h": -12,
                "cursor": Qt.SizeHorCursor
            }, {
                "edges": Qt.RightEdge,
                "x": -6,
                "y": 6,
                "w": 6,
                "h": -12,
                "cursor": Qt.SizeHorCursor
            }, {
                "edges": Qt.TopEdge,
                "x": 6,
                "y": 0,
                "w": -12,
                "h": 6,
                "cursor": Qt.SizeVerCursor
            }, {
                "edges": Qt.BottomEdge,
                "x": 6,
                "y": -6,
                "w": -12,
                "h": 6,
                "cursor": Qt.SizeVerCursor
            }, {
                "edges": Qt.TopEdge | Qt.LeftEdge,
                "x": 0,
                "y": 0,
                "w": 6,
                "h": 6,
                "cursor": Qt.SizeFDiagCursor
            }, {
                "edges": Qt.BottomEdge | Qt.RightEdge,
                "x": -6,
                "y": -6,
                "w": 6,
                "h": 6,
                "cursor": Qt.SizeFDiagCursor
            }, {
                "edges": Qt.TopEdge | Qt.RightEdge,
                "x": -6,
                "y": 0,
                "w": 6,
                "h": 6,
                "cursor": Qt.SizeBDiagCursor
            }, {
                "edges": Qt.BottomEdge | Qt.LeftEdge,
                "x": 0,
                "y": -6,
                "w": 6,
                "h": 6,
                "cursor": Qt.SizeBDiagCursor
            }]

        MouseArea {
            required property var modelData

            x: modelData.x < 0 ? panel.width + modelData.x : modelData.x
            y: modelData.y < 0 ? panel.height + modelData.y : modelData.y
            width: modelData.w <= 0 ? panel.width + modelData.w : modelData.w
            height: modelData.h <= 0 ? panel.height + modelData.h : modelData.h
            cursorShape: modelData.cursor
            Accessible.ignored: true
            onPressed: {
                const window = panel.Window.window;
                if (window)
                    window.startSystemResize(modelData.edges);
            }
        }
    }
}
