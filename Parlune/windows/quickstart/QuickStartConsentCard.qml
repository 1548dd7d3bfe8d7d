import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.quickstart

// The opt-in for setup counts: two buttons until the user answers, then a checkbox that changes the
// answer at any time. The texts and the answer come from SetupConsentCard.
QuickStartDisclosure {
    id: consent

    required property QuickStartPresenter guide
    readonly property SetupConsentCard card: consent.guide.consentCard

    title: qsTr("Help improve setup · optional")
    detail: consent.card ? consent.card.statusText : qsTr("Sharing off")

    Label {
        Layout.fillWidth: true
        text: consent.card ? consent.card.description : ""
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }

    RowLayout {
        visible: consent.card !== null && consent.card.showsButtons
        Button {
            objectName: "quick-start.consent.share"
            text: qsTr("Share Setup Counts")
            onClicked: consent.card.setSharing(true)
        }
        Button {
            objectName: "quick-start.consent.decline"
            text: qsTr("Not Now")
            onClicked: consent.card.declineSharing()
        }
    }

    CheckBox {
        objectName: "quick-start.consent.checkbox"
        visible: consent.card !== null && consent.card.showsCheckbox
        text: qsTr("Share aggregate setup counts")
        checked: consent.card !== null && consent.card.sharing
        onToggled: consent.card.setSharing(checked)
    }

    // A link in looks, a button to the keyboard and to assistive technology (a link inside rich text
    // reaches neither).
    AbstractButton {
        id: privacyLink

        visible: consent.card !== null && String(consent.card.privacyDetailsURL) !== ""
        text: qsTr("Privacy details")
        font.pixelSize: Theme.bodyFont
        onClicked: Qt.openUrlExternally(consent.card.privacyDetailsURL)

        contentItem: Label {
            text: privacyLink.text
            font.pixelSize: privacyLink.font.pixelSize
            font.underline: true
            color: privacyLink.palette.link
        }

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }
}
