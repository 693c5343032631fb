// A macOS-like push button for systems without the native macOS style: a rounded
// bezel of its natural height, centred in whatever height the layout gives it.
import QtQuick
import QtQuick.Templates as T

T.Button {
    id: control

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color accent: "#0A84FF"

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    // Like all text in the window without a size of its own: 12 logical pixels.
    font.pixelSize: 12

    leftPadding: 12
    rightPadding: 12
    topPadding: 3
    bottomPadding: 3

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.highlighted ? "#FFFFFF" : (control.dark ? "#F2F2F7" : "#1C1C1E")
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        opacity: control.enabled ? 1 : 0.4
    }

    background: Item {
        implicitWidth: 64
        implicitHeight: 22
        width: control.width
        height: Math.min(control.height, Math.max(22, control.implicitContentHeight + control.topPadding + control.bottomPadding))
        y: Math.round((control.height - height) / 2)

        // Soft shadow one pixel below the bezel.
        Rectangle {
            width: parent.width
            height: parent.height
            y: 1
            radius: 6
            color: control.dark ? "#40000000" : "#1F000000"
        }
        Rectangle {
            anchors.fill: parent
            radius: 6
            // A highlighted button is the default one of a dialog: accent-filled.
            color: control.highlighted ? (control.down ? Qt.darker(control.accent, 1.2) : control.accent)
                 : control.down ? (control.dark ? "#7C7C80" : "#E4E4E6")
                                : (control.dark ? "#636366" : "#FFFFFF")
            border.width: control.visualFocus ? 2 : 1
            border.color: control.visualFocus ? control.accent
                                              : (control.dark ? "#1AFFFFFF" : "#26000000")
            opacity: control.enabled ? 1 : 0.5
        }
    }
}
