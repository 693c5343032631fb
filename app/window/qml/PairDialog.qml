// The pairing dialog over the paired-devices window, in the style of its other
// dialogs: the QR code of a fresh pairing code (always dark on light), the time left,
// and a status line that follows the pairing; the question before a phone paired
// before is replaced, with Don't Replace as the default; then "Paired <name>" with
// Done, or the reason with Try again. Opens and closes with `model` (PairDialogModel);
// Escape and closing it are the model's dismiss(), the buttons its cancel(),
// tryAgain(), answer(), dismiss(). Its texts are plain text: the status and the
// question may quote a phone's name or refusal.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "pairDialog"

    property QtObject model: null
    readonly property bool isOpen: model !== null && model.open
    readonly property string phase: model ? model.phase : ""

    function defaultButton() {
        return phase === "pairing" ? cancelButton
             : phase === "question" ? keepButton
             : phase === "paired" ? doneButton : tryAgainButton
    }

    function timeLeft(seconds) {
        if (seconds <= 0) return "The code has expired"
        const m = Math.floor(seconds / 60)
        const s = seconds % 60
        return "Expires in " + m + ":" + (s < 10 ? "0" : "") + s
    }

    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 40 : 360)
    modal: true
    focus: true
    padding: 16
    topPadding: 12
    bottomPadding: 8
    closePolicy: Popup.CloseOnEscape

    onIsOpenChanged: isOpen ? open() : close()
    // Escape, or a close from elsewhere while the model still shows the dialog.
    onClosed: if (model && model.open) model.dismiss()
    onOpened: defaultButton().forceActiveFocus()
    onPhaseChanged: if (opened) defaultButton().forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 6

        Label {
            objectName: "pairHeading"
            text: dialog.phase === "pairing" ? "Scan this code with Tavolet on your phone" : ""
            textFormat: Text.PlainText
            visible: text.length > 0
            font.pixelSize: 13
            font.weight: 600
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // The symbol with its quiet zone, dark modules on a light ground whatever the appearance.
        Image {
            id: qrImage
            objectName: "pairQr"
            visible: dialog.phase === "pairing"
            source: dialog.model && dialog.phase === "pairing" ? dialog.model.qrSource : ""
            cache: false
            smooth: false
            fillMode: Image.PreserveAspectFit
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: dialog.model ? dialog.model.qrSize : 0
            Layout.preferredHeight: Layout.preferredWidth
            Accessible.role: Accessible.Graphic
            Accessible.name: "QR code to scan with Tavolet on your phone"
        }

        Label {
            objectName: "pairTimeLeft"
            visible: dialog.phase === "pairing"
            text: dialog.model ? dialog.timeLeft(dialog.model.secondsLeft) : ""
            textFormat: Text.PlainText
            color: "#888888"
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Label {
            objectName: "pairQuestion"
            visible: dialog.phase === "question"
            text: dialog.model && visible ? dialog.model.question : ""
            textFormat: Text.PlainText
            font.weight: 600
            wrapMode: Text.Wrap
            maximumLineCount: 8
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.minimumHeight: implicitHeight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Label {
            objectName: "pairStatus"
            visible: dialog.phase !== "question"
            text: dialog.model ? dialog.model.status : ""
            textFormat: Text.PlainText
            font.weight: dialog.phase === "pairing" ? 400 : 600
            wrapMode: Text.Wrap
            maximumLineCount: 8
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.minimumHeight: implicitHeight
            Accessible.role: Accessible.StaticText
            Accessible.name: "Pairing status: " + text
        }
    }

    footer: Item {
        objectName: "pairButtons"
        implicitHeight: buttonRow.implicitHeight + 16

        RowLayout {
            id: buttonRow
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Button {
                id: cancelButton
                objectName: "pairCancel"
                text: dialog.phase === "failed" ? "Close" : "Cancel"
                visible: dialog.phase === "pairing" || dialog.phase === "failed"
                highlighted: dialog.phase === "pairing"
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: if (dialog.model) (dialog.phase === "pairing" ? dialog.model.cancel() : dialog.model.dismiss())
            }
            Button {
                id: tryAgainButton
                objectName: "pairTryAgain"
                text: "Try again"
                visible: dialog.phase === "failed"
                highlighted: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: if (dialog.model) dialog.model.tryAgain()
            }
            Button {
                id: replaceButton
                objectName: "pairReplace"
                text: "Replace"
                visible: dialog.phase === "question"
                enabled: dialog.model !== null && !dialog.model.answered
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: if (dialog.model) dialog.model.answer(true)
            }
            Button {
                id: keepButton
                objectName: "pairKeep"
                text: "Don't Replace"
                visible: dialog.phase === "question"
                enabled: dialog.model !== null && !dialog.model.answered
                highlighted: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: if (dialog.model) dialog.model.answer(false)
            }
            Button {
                id: doneButton
                objectName: "pairDone"
                text: "Done"
                visible: dialog.phase === "paired"
                highlighted: true
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: if (dialog.model) dialog.model.dismiss()
            }
        }
    }

    // Return and Enter choose the default button wherever the focus is; Space the focused one.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: dialog.opened
        onActivated: dialog.defaultButton().clicked()
    }
}
