const BLOCKS = [
  "# Privacy Policy",
  "Effective October 13, 2026.",
  "This notice from the Vendaro developers explains what the app handles on your devices and where it goes. In short: everything stays between the devices you choose on your local network. There are no accounts, no servers, no ads and no analytics, and we receive no data from you.",
  "## What Vendaro handles",
  [
    "- **Audio.** Audio is captured only from the source you pick for a sender. It is encrypted on its way to the receiving device and is never recorded.",
    "- **Keyboard and mouse input.** Key presses, pointer movement, clicks, scrolling and typed text go only to the device you are controlling, and they are not kept.",
    "- **Clipboard.** While clipboard sharing is on, text and images you copy go to your linked devices, except what apps mark as sensitive on Android 13 and later and on Windows. You can switch sharing off under **This device → Clipboard**.",
    "- **Device information on your network.** Each device announces its name, address, device id, the names of its receivers and the features it offers (with any set-up it still needs) on your local network, so your other devices can find it.",
    "- **Pairing information.** Pairing uses a code that you confirm on both devices. Each device keeps its own identifying key and the list of devices allowed to control it.",
  ].join("\r\n"),
  "## Where your data goes",
  "Audio, input and clipboard contents travel only directly between your own devices on the local network, encrypted, and never through a server. Nothing is sent to us or to anyone else. The app has no analytics, advertising or crash-reporting code.",
  "## What is stored on your device",
  "Your settings, stream set-up, paired devices and the device key stay in the app's own storage on each device. Only the public half of the key is ever shared. You can remove a paired device under **Allowed devices**. Uninstalling the app or clearing its storage deletes all of it.",
  "## Android permissions",
  [
    "- **Microphone**: to send audio from your phone's microphone when you choose it as a source.",
    "- **Screen capture prompt (system audio)**: to send the sound your phone is playing; Android asks for this each time, and only audio is used.",
    "- **Vendaro remote control** (accessibility service): to carry out pointer and key input from a device you allowed, only while **Let other devices control this one** is on.",
    "- **Vendaro Keyboard**: to type the text sent from a device that controls this one.",
    "- **Notifications and background running**: to keep streams and control running while the app is in the background, with a notification that shows it.",
    "- **Network access**: to find your other devices and talk to them on your local network.",
  ].join("\r\n"),
  "## Children",
  "Vendaro is not directed at children and collects nothing from anyone.",
  "## Changes",
  "If this notice changes, the new version ships with the app and is posted at https://vendaro.example/privacy with a new effective date.",
  "## Contact",
  "Questions about privacy: privacy@vendaro.example",
];

// Plain text with CR LF line ends, in the small Markdown subset the notice dialog lays out.
export const PRIVACY_POLICY_TEXT = BLOCKS.join("\r\n\r\n") + "\r\n";
