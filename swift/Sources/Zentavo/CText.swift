/// A fixed-size C text (a tuple of CChar in Swift) as a String; the C side always terminates it.
func cText<T>(_ value: T) -> String {
    withUnsafeBytes(of: value) { bytes in
        String(decoding: bytes.prefix(while: { $0 != 0 }), as: UTF8.self)
    }
}
