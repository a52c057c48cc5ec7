//! A requester of the data protocol "ruded/data/1" on quinn and rustls: a QUIC and TLS stack
//! that shares nothing with the endpoint it asks. Its frames are built here from the wire
//! layout, byte by byte, and checked against the protocol's worked examples before use.
//!
//!   quinn-requester <address:port> <server endpoint ID, hex> fetch <cert.pem> <key.pem>
//!       the ProbeKey example, answered with the KeyCapability(false) example, then a
//!       FetchChunk of the three-byte blob "abc" (content root 32 × aa), answered with the
//!       Chunk example; prints "probe ok" and "chunk ok"
//!   quinn-requester <address:port> <server endpoint ID, hex> probe [<cert.pem> <key.pem>]
//!       one ProbeKey exchange; prints "answered" or "refused: " and how the connection ended
//!
//! Exit status: 0 when every check held (a refusal counts as such for "probe"), 1 otherwise,
//! 2 for a usage error.

use std::net::SocketAddr;
use std::sync::Arc;
use std::time::{Duration, SystemTime};

const ALPN: &[u8] = b"ruded/data/1";
// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
const ABC_SHA256: [u8; 32] = [
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61,
    0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad,
];

// ---- the wire form, written out as the protocol lays it down ----------------------------------

fn head(out: &mut Vec<u8>, major: u8, value: u64) {
    let m = major << 5;
    match value {
        0..=23 => out.push(m | value as u8),
        24..=0xff => out.extend([m | 24, value as u8]),
        0x100..=0xffff => {
            out.push(m | 25);
            out.extend((value as u16).to_be_bytes());
        }
        0x1_0000..=0xffff_ffff => {
            out.push(m | 26);
            out.extend((value as u32).to_be_bytes());
        }
        _ => {
            out.push(m | 27);
            out.extend(value.to_be_bytes());
        }
    }
}

fn text(out: &mut Vec<u8>, s: &str) {
    head(out, 3, s.len() as u64);
    out.extend(s.as_bytes());
}

// A 32-byte ID: an array of 32 unsigned integers, never a byte string.
fn id(out: &mut Vec<u8>, bytes: &[u8; 32]) {
    head(out, 4, 32);
    for &b in bytes {
        head(out, 0, u64::from(b));
    }
}

// Keys in canonical order: shorter encodings first, then bytewise.
fn probe_key(chapter_id: &[u8; 32], key_commitment: &[u8; 32]) -> Vec<u8> {
    let mut out = vec![0xa1];
    text(&mut out, "ProbeKey");
    out.push(0xa2);
    text(&mut out, "chapter_id");
    id(&mut out, chapter_id);
    text(&mut out, "key_commitment");
    id(&mut out, key_commitment);
    out
}

fn fetch_chunk(content_root: &[u8; 32], blob_id: &[u8; 32], size_bytes: u64, index: u32, start: u64, end: u64) -> Vec<u8> {
    let mut out = vec![0xa1];
    text(&mut out, "FetchChunk");
    out.push(0xa4);
    text(&mut out, "blob_id");
    id(&mut out, blob_id);
    text(&mut out, "request");
    out.push(0xa2);
    text(&mut out, "index");
    head(&mut out, 0, u64::from(index));
    text(&mut out, "range");
    out.push(0xa2);
    text(&mut out, "end");
    head(&mut out, 0, end);
    text(&mut out, "start");
    head(&mut out, 0, start);
    text(&mut out, "size_bytes");
    head(&mut out, 0, size_bytes);
    text(&mut out, "content_root");
    id(&mut out, content_root);
    out
}

fn framed(payload: &[u8]) -> Vec<u8> {
    let mut out = (payload.len() as u32).to_be_bytes().to_vec();
    out.extend(payload);
    out
}

// The worked examples, transcribed piece by piece.
fn example(parts: &[&[u8]]) -> Vec<u8> {
    parts.concat()
}

fn check_examples() -> Result<(), String> {
    let probe = example(&[
        &[0xa1, 0x68], b"ProbeKey", &[0xa2, 0x6a], b"chapter_id", &[0x98, 0x20], &[0x01; 32], &[0x6e],
        b"key_commitment", &[0x98, 0x20], &[0x02; 32],
    ]);
    let mut root = Vec::new();
    for _ in 0..32 {
        root.extend([0x18, 0xaa]);
    }
    let fetch = example(&[
        &[0xa1, 0x6a], b"FetchChunk", &[0xa4, 0x67], b"blob_id", &[0x98, 0x20], &[0x01; 32], &[0x67], b"request",
        &[0xa2, 0x65], b"index", &[0x00, 0x65], b"range", &[0xa2, 0x63], b"end", &[0x19, 0x03, 0xe8, 0x65], b"start",
        &[0x00, 0x6a], b"size_bytes", &[0x19, 0x03, 0xe8, 0x6c], b"content_root", &[0x98, 0x20], &root,
    ]);
    expect_bytes("ProbeKey example", &probe_key(&[1; 32], &[2; 32]), &probe)?;
    expect_bytes("ProbeKey example length", &framed(&probe)[..4], &[0, 0, 0, 0x69])?;
    expect_bytes("FetchChunk example", &fetch_chunk(&[0xaa; 32], &[1; 32], 1000, 0, 0, 1000), &fetch)?;
    if fetch.len() != 185 {
        return Err(format!("the FetchChunk example is {} bytes, not 185", fetch.len()));
    }
    Ok(())
}

fn key_capability_false() -> Vec<u8> {
    framed(&example(&[&[0xa1, 0x6d], b"KeyCapability", &[0xf4]]))
}

fn chunk_abc() -> Vec<u8> {
    framed(&example(&[&[0xa1, 0x65], b"Chunk", &[0x43], b"abc"]))
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{b:02x}")).collect()
}

fn expect_bytes(what: &str, got: &[u8], want: &[u8]) -> Result<(), String> {
    if got == want {
        Ok(())
    } else {
        Err(format!("{what}: got {} want {}", hex(got), hex(want)))
    }
}

// ---- TLS: the server's certificate must carry the expected endpoint key ------------------------

// The SubjectPublicKeyInfo of an Ed25519 key, up to the key itself (RFC 8410).
const ED25519_SPKI: [u8; 12] = [0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00];

fn ed25519_key_of(der: &[u8]) -> Option<[u8; 32]> {
    let at = der.windows(ED25519_SPKI.len()).position(|w| w == ED25519_SPKI)? + ED25519_SPKI.len();
    der.get(at..at + 32)?.try_into().ok()
}

struct EndpointKey([u8; 32]);

impl rustls::client::ServerCertVerifier for EndpointKey {
    fn verify_server_cert(
        &self,
        end_entity: &rustls::Certificate,
        intermediates: &[rustls::Certificate],
        _server_name: &rustls::ServerName,
        _scts: &mut dyn Iterator<Item = &[u8]>,
        _ocsp_response: &[u8],
        _now: SystemTime,
    ) -> Result<rustls::client::ServerCertVerified, rustls::Error> {
        // No CA and no name: the key is the endpoint's identity; the handshake's signature
        // (checked by rustls against this certificate) proves the server holds it.
        if intermediates.is_empty() && ed25519_key_of(&end_entity.0) == Some(self.0) {
            Ok(rustls::client::ServerCertVerified::assertion())
        } else {
            Err(rustls::Error::InvalidCertificateData("not the expected endpoint key".into()))
        }
    }
}

fn read_pem(path: &str) -> Result<Vec<u8>, String> {
    std::fs::read(path).map_err(|e| format!("{path}: {e}"))
}

fn client_config(server_key: [u8; 32], identity: Option<(&str, &str)>) -> Result<quinn::ClientConfig, String> {
    let builder = rustls::ClientConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(|e| e.to_string())?
        .with_custom_certificate_verifier(Arc::new(EndpointKey(server_key)));
    let mut crypto = match identity {
        None => builder.with_no_client_auth(),
        Some((cert, key)) => {
            let mut certs = rustls_pemfile::certs(&mut read_pem(cert)?.as_slice()).map_err(|e| e.to_string())?;
            let mut keys = rustls_pemfile::pkcs8_private_keys(&mut read_pem(key)?.as_slice()).map_err(|e| e.to_string())?;
            if certs.len() != 1 || keys.len() != 1 {
                return Err("expected one certificate and one PKCS #8 key".into());
            }
            builder
                .with_single_cert(vec![rustls::Certificate(certs.remove(0))], rustls::PrivateKey(keys.remove(0)))
                .map_err(|e| e.to_string())?
        }
    };
    crypto.alpn_protocols = vec![ALPN.to_vec()];
    Ok(quinn::ClientConfig::new(Arc::new(crypto)))
}

// ---- exchanges --------------------------------------------------------------------------------

fn ended(e: &quinn::ConnectionError) -> String {
    match e {
        quinn::ConnectionError::ConnectionClosed(close) => {
            format!("closed by the server, code 0x{:x}", u64::from(close.error_code))
        }
        quinn::ConnectionError::ApplicationClosed(close) => {
            format!("closed by the server's application, code 0x{:x}", close.error_code.into_inner())
        }
        other => format!("{other}"),
    }
}

// One exchange on a new stream: the request frame and FIN, then the answer to its end.
async fn exchange(connection: &quinn::Connection, request: &[u8]) -> Result<Vec<u8>, String> {
    let (mut send, recv) = connection.open_bi().await.map_err(|e| ended(&e))?;
    send.write_all(request).await.map_err(|e| match e {
        quinn::WriteError::ConnectionLost(e) => ended(&e),
        other => other.to_string(),
    })?;
    // The server may stop our sending half once it has read its frame: no need to wait.
    let _ = send.finish();
    recv.read_to_end(2 * 1024 * 1024).await.map_err(|e| match e {
        quinn::ReadToEndError::Read(quinn::ReadError::ConnectionLost(e)) => ended(&e),
        other => other.to_string(),
    })
}

async fn connect(address: SocketAddr, config: quinn::ClientConfig) -> Result<(quinn::Endpoint, quinn::Connection), String> {
    let local: SocketAddr = if address.is_ipv6() { "[::]:0" } else { "0.0.0.0:0" }.parse().unwrap();
    let mut endpoint = quinn::Endpoint::client(local).map_err(|e| e.to_string())?;
    endpoint.set_default_client_config(config);
    let connecting = endpoint.connect(address, "ruded").map_err(|e| e.to_string())?;
    let connection = connecting.await.map_err(|e| ended(&e))?;
    Ok((endpoint, connection))
}

async fn fetch(address: SocketAddr, config: quinn::ClientConfig) -> Result<(), String> {
    check_examples()?;
    let (endpoint, connection) = connect(address, config).await?;
    let answer = exchange(&connection, &framed(&probe_key(&[1; 32], &[2; 32]))).await?;
    expect_bytes("ProbeKey answer", &answer, &key_capability_false())?;
    println!("probe ok");
    let request = framed(&fetch_chunk(&[0xaa; 32], &ABC_SHA256, 3, 0, 0, 3));
    let answer = exchange(&connection, &request).await?;
    expect_bytes("FetchChunk answer", &answer, &chunk_abc())?;
    println!("chunk ok");
    connection.close(0u32.into(), b"");
    endpoint.wait_idle().await;
    Ok(())
}

async fn probe(address: SocketAddr, config: quinn::ClientConfig) -> Result<(), String> {
    let outcome = match connect(address, config).await {
        Ok((_endpoint, connection)) => exchange(&connection, &framed(&probe_key(&[1; 32], &[2; 32]))).await,
        Err(e) => Err(e),
    };
    match outcome {
        Ok(answer) if answer == key_capability_false() => println!("answered"),
        Ok(answer) => return Err(format!("unexpected answer {}", hex(&answer))),
        Err(e) => println!("refused: {e}"),
    }
    Ok(())
}

fn parse_key(text: &str) -> Option<[u8; 32]> {
    if text.len() != 64 {
        return None;
    }
    let mut key = [0u8; 32];
    for (i, byte) in key.iter_mut().enumerate() {
        *byte = u8::from_str_radix(text.get(2 * i..2 * i + 2)?, 16).ok()?;
    }
    Some(key)
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let usage = || -> ! {
        eprintln!("usage: quinn-requester <address:port> <server endpoint ID, hex> fetch|probe [<cert.pem> <key.pem>]");
        std::process::exit(2)
    };
    if args.len() != 4 && args.len() != 6 {
        usage();
    }
    let address: SocketAddr = args[1].parse().unwrap_or_else(|_| usage());
    let server_key = parse_key(&args[2]).unwrap_or_else(|| usage());
    let identity = if args.len() == 6 { Some((args[4].as_str(), args[5].as_str())) } else { None };
    let config = client_config(server_key, identity).unwrap_or_else(|e| {
        eprintln!("{e}");
        std::process::exit(1)
    });
    let runtime = tokio::runtime::Builder::new_current_thread().enable_all().build().expect("a runtime");
    let result = runtime.block_on(async {
        let work = async {
            match args[3].as_str() {
                "fetch" if identity.is_some() => fetch(address, config).await,
                "probe" => probe(address, config).await,
                _ => usage(),
            }
        };
        tokio::time::timeout(Duration::from_secs(20), work).await.unwrap_or_else(|_| Err("timed out".into()))
    });
    if let Err(e) = result {
        eprintln!("{e}");
        std::process::exit(1);
    }
}
