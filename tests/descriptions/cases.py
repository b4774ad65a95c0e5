"""What installed_test.py tries each ready description with."""

from dataclasses import dataclass, field

# Stands in every secret that a case plants.
PLANTED = "Pl4ntedS3cret"
# A key for WireGuard in base64.
PLANTED_KEY = "Pl4ntedS3cretPl4ntedS3cretPl4ntedS3cretPl4="

NO_KERNEL_LOG = {"journalctl *--dmesg*": "a container has no log of the kernel's"}


@dataclass
class Case:
    """One description's container."""

    packages: list[str]
    """Debian packages that are installed in it."""
    setup: str = ""
    """Commands of the shell, run before the collection. What starts earlier than the journal leaves no lines in a
    container, which has no log of the kernel's, so that it is started anew here."""
    lacks: dict[str, str] = field(default_factory=dict)
    """What the archive may lack there: a path of the description, a command with its arguments, or a line under
    "errors", each as a shell pattern. To each the reason."""
    holds: tuple[str, ...] = ()
    """Texts that have to stand somewhere in the archive: what a filter beside the secrets has to let pass."""


def files(*paths: str) -> str:
    """Commands that make optional files of settings, with a comment in each."""
    return "\n".join(f"mkdir -p $(dirname {path}); echo '# made by the test' >{path}" for path in paths) + "\n"


def start_in_a_container(unit: str) -> str:
    """Commands that start a service which would not be started in a container."""
    return f"""
mkdir -p /etc/systemd/system/{unit}.service.d
cat >/etc/systemd/system/{unit}.service.d/container.conf <<'END'
[Unit]
ConditionVirtualization=
ConditionCapability=
[Service]
AmbientCapabilities=
CapabilityBoundingSet=
END
systemctl daemon-reload
systemctl start {unit}
"""


CASES: dict[str, Case] = {
    "apache2": Case(["apache2"], f"""
cat >/etc/apache2/sites-available/shop.conf <<'END'
SetEnv DB_PASSWORD {PLANTED}
AuthLDAPBindPassword "{PLANTED}"
END
cd /var/log/apache2
echo '[core:error] [client ::1] AH00126: Invalid URI in request GET /?password={PLANTED} HTTP/1.1' >>error.log
echo '::1 - - "GET /?page={PLANTED} HTTP/1.1" 200' >>access.log
echo 'bob:{PLANTED}' >/etc/apache2/.htpasswd
"""),
    "apparmor": Case(["apparmor"], "systemctl restart apparmor\n", {
        **NO_KERNEL_LOG, "/sys/module/apparmor/*": "this kernel has none", "aa-status": "this kernel has none"}),
    "audio": Case(["alsa-utils"], files("/etc/asound.conf"), {
        "/proc/asound/*": "there is no sound card", "amixer contents": "there is no sound card",
        "*journal/01-alsa-*": "the service starts with a sound card",
        "*journal/02-sound.target*": "the target is reached with a sound card"}),
    "avahi": Case(["avahi-daemon"], files("/etc/avahi/services/test.service")),
    "bluetooth": Case(["bluez", "rfkill"], f"""
mkdir -p /var/lib/bluetooth/00:11:22:33:44:55/66:77:88:99:AA:BB
echo '[LinkKey]
Key={PLANTED}' >/var/lib/bluetooth/00:11:22:33:44:55/66:77:88:99:AA:BB/info
""", {"busctl *": "the daemon needs an adapter", "rfkill": "there is no radio",
      "*journal/01-bluetooth*": "the daemon needs an adapter"}),
    "boot": Case(["efibootmgr"], files("/etc/default/grub", "/etc/default/grub.d/test.cfg", "/var/log/boot.log"), {
        "efibootmgr *": "this machine has none of EFI's variables"}),
    "camera": Case(["v4l-utils"], lacks={**NO_KERNEL_LOG, "v4l2-ctl *": "there is no camera"}),
    "can": Case([], files("/etc/systemd/network/can0.network"), {
        **NO_KERNEL_LOG, "/proc/net/can/*": "there is no bus", "ip *": "there is no bus"}),
    "chrony": Case(["chrony"], f"""
chronyd -x
until chronyc -n activity; do sleep 0.1; done
echo '1 MD5 {PLANTED}' >/etc/chrony/chrony.keys
""" + files("/etc/chrony/conf.d/test.conf", "/etc/chrony/sources.d/test.sources", "/var/lib/chrony/chrony.drift",
            "/var/log/chrony/tracking.log"), {"chronyc -n ntpdata": "there are no servers"}),
    "cloud-init": Case(["cloud-init"], f"""
mkdir -p /etc/cloud/cloud.cfg.d /var/lib/cloud/seed/nocloud
printf 'datasource_list: [NoCloud]\\nlocale: false\\n' >/etc/cloud/cloud.cfg.d/test.cfg
echo 'instance-id: test' >/var/lib/cloud/seed/nocloud/meta-data
echo '#cloud-config' >/var/lib/cloud/seed/nocloud/user-data
for stage in 'init --local' init 'modules --mode config' 'modules --mode final'; do cloud-init $stage; done
echo 'Password of bob: {PLANTED}' >>/var/log/cloud-init-output.log
mkdir -p /var/lib/cloud/instance; echo 'password: {PLANTED}' >/var/lib/cloud/instance/user-data.txt
""", {"*journal/01-cloud-*": "it is not started in a container"}),
    "containerd": Case(["containerd"], f"""
mkdir -p /etc/containerd; echo 'password = "{PLANTED}"' >>/etc/containerd/config.toml
systemctl restart containerd
"""),
    "coredump": Case(["systemd-coredump"], files("/etc/systemd/coredump.conf.d/test.conf"), {
        "coredumpctl *": "a container's crashes go to its host", "*journal/01-*": "nothing crashed"}),
    "cron": Case(["cron", "anacron"], f"""
echo '5 5 * * * root MYSQL_PWD={PLANTED} backup --password={PLANTED} --token {PLANTED}' >/etc/cron.d/backup
echo '5 5 * * * echo {PLANTED}' >/var/spool/cron/crontabs/root
"""),
    "cups": Case(["cups", "cups-client", "cups-filters"], f"""
systemctl start cups.service
lpadmin -p office -E -v 'socket://bob:{PLANTED}@127.0.0.1:1' -m raw
echo 'E [22/Nov/2026:20:00:00 +0000] Unable to connect to ipp://bob:{PLANTED}@127.0.0.1' >>/var/log/cups/error_log
echo '{PLANTED}' >>/var/log/cups/page_log
"""),
    "debug_dat_transmitter": Case([], f"""
mkdir -p /usr/tarvo/etc/tls /var/lib/tarvo/support_form_log
cat >/usr/tarvo/etc/tarvomibserver.conf <<'END'
{{"debug_dat_file_transmitter":
  {{"grpc_server": {{"url": "http://127.0.0.1:1"}}, "css_server": {{"url": "http://127.0.0.1:1"}}}}}}
END
echo '{PLANTED}' >/usr/tarvo/etc/tls/client.key
cd /var/log; mkdir tarvo; chown nobody tarvo
echo 'ticket content: {{"apps":["a"],"token":"{PLANTED}"}}' >debug_dat_transmitter.log.1
cp debug_dat_transmitter.log.1 tarvo/debug_dat_transmitter.log
cp debug_dat_transmitter.log.1 tarvo/debug_dat_transmitter.log.1
ln -s tarvo/debug_dat_transmitter.log debug_dat_transmitter.log
touch debug_dat_collect.log debug_dat_collect.log.1
logger -t debug_dat_transmitter 'ticket content: {{"apps":["a"],"token":"{PLANTED}"}}'
printf '[Service]\\nExecStart=/bin/echo {{"token":"{PLANTED}"}}\\n' >/etc/systemd/system/debug-dat-transmitter.service
systemctl start debug-dat-transmitter
until journalctl --unit=debug-dat-transmitter | grep token; do sleep 0.1; done
""", {"debug_dat_check --json": "there are no servers",
      "dpkg-query *": "it is not installed as a package"}, holds=('"ok" : false', '"token":"***', "\nlibcurl4 ")),
    "disks": Case(["mdadm"], files("/etc/crypttab"), {
        **NO_KERNEL_LOG, "/proc/mdstat": "this kernel has no RAID", "blkid *": "a container has no disks",
        "losetup *": "there are none"}),
    "dnsmasq": Case(["dnsmasq"], files("/run/dnsmasq/resolv.conf")),
    "docker": Case(["docker.io"], f"""
mkdir -p /etc/docker
echo '{{"http-proxy": "http://bob:{PLANTED}@127.0.0.1:3128"}}' >/etc/docker/daemon.json
"""),
    "filesystems": Case([], f"""
echo '//nas/share /mnt cifs username=bob,password={PLANTED} 0 0' >>/etc/fstab
""", {**NO_KERNEL_LOG, "/sys/fs/ext4/*": "a container sees none",
      "*journal/01-systemd-fsck*": "nothing is checked in a container"}),
    "firewall": Case(["nftables"], files("/etc/nftables.d/test.nft") + "systemctl restart nftables\n"),
    "gpio": Case(["gpiod", "i2c-tools"], lacks={
        "gpio*": "there are no lines", "i2cdetect *": "there are no buses", "ls *": "there are no buses"}),
    "hardware": Case(["pciutils", "usbutils", "dmidecode"], lacks={
        "/sys/firmware/devicetree/*": "a PC has none", "lsusb*": "there is no bus",
        "dmidecode *": "a container may not see them"}),
    "hostapd": Case(["hostapd", "iw"], f"""
echo 'wpa_passphrase={PLANTED}' >/etc/hostapd/hostapd.conf
systemctl unmask hostapd; systemctl start hostapd
""", {"hostapd -v": "its exit status is 1", "hostapd_cli *": "there is no radio", "iw *": "there is no radio"}),
    "ifupdown": Case(["ifupdown"], f"""
printf 'iface wlan0 inet dhcp\\n  wpa-psk {PLANTED}\\n' >/etc/network/interfaces.d/wlan0
systemctl restart networking
""", {"*journal/02-ifup@*": "nothing is plugged in"}),
    "journald": Case([], files("/etc/systemd/journald.conf.d/test.conf")),
    "kernel": Case(["kmod"], files("/etc/modules-load.d/test.conf", "/etc/modprobe.d/test.conf",
                                   "/etc/sysctl.d/test.conf", "/var/lib/systemd/pstore/1/dmesg.txt"), {
        "dmesg *": "a container may not see it", "lsmod": "this kernel has no modules",
        "*/modules.conf: a symbolic link, not followed": "it leads to /etc/modules, which is taken",
        "*/99-sysctl.conf: a symbolic link, not followed": "it leads to /etc/sysctl.conf, which is taken"}),
    "logrotate": Case(["logrotate"], "systemctl start logrotate\n" + files("/etc/logrotate.d/test")),
    "lvm": Case(["lvm2"], "systemctl restart lvm2-monitor\n", {
        "[plv]?s *": "a container has no disks", "dmsetup *": "a container has no disks"}),
    "mariadb": Case(["mariadb-server"], f"""
mkdir -p /var/log/mysql; echo '[ERROR] made by the test' >/var/log/mysql/error.log
printf '[client]\\npassword = {PLANTED}\\n[mysqldump]\\npassword={PLANTED}\\n' >/etc/mysql/conf.d/client.cnf
printf '[mariadb]\\nwsrep_sst_auth = "sst:{PLANTED}"\\nssl-passphrase={PLANTED}\\n' >/etc/mysql/mariadb.conf.d/99-s.cnf
mariadb -e "CREATE DATABASE shop; CREATE TABLE shop.c (name TEXT); INSERT INTO shop.c VALUES ('{PLANTED}')"
""", holds=("bind-address", "max_connections", "shop", "Uptime: ")),
    "memory": Case(["systemd-oomd"], lacks={**NO_KERNEL_LOG, "zramctl": "there is none"}),
    "modemmanager": Case(["modemmanager"], start_in_a_container("ModemManager"), {
        "mmcli --modem*": "there is no modem"}),
    "mosquitto": Case(["mosquitto"], f"""
cat >/etc/mosquitto/conf.d/bridge.conf <<'END'
connection cloud
address mqtt.example.com
remote_username bob
remote_password {PLANTED}
bridge_psk {PLANTED}
password_file /etc/mosquitto/passwd
END
echo 'bob:$7$101${PLANTED}==' >/etc/mosquitto/passwd
""", {"mosquitto -h": "its exit status is 3"}),
    "network": Case(["rfkill", "ifupdown"], files("/etc/hosts") + "systemctl restart networking\n", {
        "/proc/net/wireless": "there is no radio", "/proc/net/bonding/*": "there are no bonds",
        "ip -statistics neighbour": "there are none", "rfkill": "there is no radio"}),
    "networkd": Case([], f"""
printf '[NetDev]\\nName=wg0\\nKind=wireguard\\n[WireGuard]\\nPrivateKey={PLANTED_KEY}\\n' \\
  >/etc/systemd/network/wg0.netdev
ip link add veth0 type veth peer name veth1
printf '[Match]\\nName=veth0\\n[Network]\\nAddress=192.0.2.1/24\\n' >/etc/systemd/network/veth0.network
""" + files("/etc/systemd/networkd.conf.d/test.conf", "/etc/systemd/network/veth0.network.d/test.conf",
            "/etc/systemd/network/test.link", "/run/systemd/network/test.network", "/run/systemd/netif/leases/7") + """
systemctl restart systemd-networkd
""", {"*journal/02-systemd-networkd-wait-online*": "the test has turned it off"}),
    "networkmanager": Case(["network-manager"], f"""
cat >/etc/NetworkManager/system-connections/home.nmconnection <<'END'
[connection]
id=home
type=wifi
[wifi]
ssid=home
[wifi-security]
key-mgmt=wpa-psk
psk={PLANTED}
END
chmod 600 /etc/NetworkManager/system-connections/home.nmconnection
ip link add veth0 type veth peer name veth1
""" + files("/etc/NetworkManager/conf.d/test.conf", "/usr/lib/NetworkManager/conf.d/test.conf") + """
systemctl restart NetworkManager
nmcli connection add type ethernet ifname veth0 con-name other ipv4.method manual ipv4.addresses 192.0.2.1/24
nmcli connection up other
nmcli connection show home
""" + files("/run/NetworkManager/resolv.conf")),
    "nfs": Case(["nfs-kernel-server"], files("/etc/exports.d/test.exports", "/etc/nfs.conf.d/test.conf"), {
        "/proc/fs/nfsd/versions": "this kernel has no NFS", "/proc/net/rpc/*": "this kernel has no NFS",
        "exportfs -v": "nothing is exported", "nfsstat": "this kernel has no NFS", "findmnt *": "nothing is mounted"}),
    "nginx": Case(["nginx"], f"""
cat >/etc/nginx/conf.d/shop.conf <<'END'
set $backend_token "{PLANTED}";
proxy_set_header X-Api-Key "{PLANTED}";
proxy_set_header Authorization "Bearer {PLANTED}";
END
cd /var/log/nginx
echo '2026/11/22 20:00:00 [error] 1#1: *1 open() failed, request: "GET /?token={PLANTED} HTTP/1.1"' >>error.log
echo '::1 - - "GET /?page={PLANTED} HTTP/1.1" 200' >>access.log
echo 'bob:{PLANTED}' >/etc/nginx/.htpasswd
"""),
    "openvpn": Case(["openvpn"], f"""
cat >/etc/openvpn/client/home.conf <<'END'
remote vpn.example.com 1194
<auth-user-pass>
bob
{PLANTED}
</auth-user-pass>
<key>
-----BEGIN PRIVATE KEY-----
{PLANTED}
-----END PRIVATE KEY-----
</key>
  <tls-crypt>
{PLANTED}
  </tls-crypt>
<pkcs12>
{PLANTED}
</pkcs12>
<http-proxy-user-pass>
bob
{PLANTED}
</http-proxy-user-pass>
<ca>
stays
</ca>
verb 3
http-proxy-user-pass {PLANTED}
END
printf 'bob\\n{PLANTED}\\n' >/etc/openvpn/client/home.auth
""", holds=("remote vpn.example.com 1194", "stays", "verb 3")),
    "packages": Case([], f"""
echo 'deb https://bob:{PLANTED}@packages.example.com stable main' >/etc/apt/sources.list.d/example.list
mkdir -p /etc/apt/auth.conf.d; echo 'machine example.com login bob password {PLANTED}' >/etc/apt/auth.conf.d/e.conf
""" + files("/var/log/apt/history.log", "/etc/apt/preferences", "/etc/apt/preferences.d/test"), {
        "dpkg --audit": "nothing is wrong", "apt-mark *": "nothing is held"}),
    "podman": Case(["podman"], f"""
cat >/etc/containers/storage.conf <<'END'
[storage]
driver = "vfs"
runroot = "/run/containers/storage"
graphroot = "/var/lib/containers/storage"
END
mkdir -p /root/.config/containers
echo '{{"auths": {{"registry.example.com": {{"auth": "{PLANTED}"}}}}}}' >/root/.config/containers/auth.json
""" + files("/etc/containers/containers.conf"), {"podman volume ls": "there are none"}),
    "postfix": Case(["postfix"], f"""
echo 'postfix postfix/main_mailer_type select Local only' | debconf-set-selections
postconf -e 'smtp_sasl_password_maps = inline:{{ {{smtp.example.com = bob:{PLANTED}}} }}' || true
echo 'smtp.example.com bob:{PLANTED}' >/etc/postfix/sasl_passwd
echo 'warning: made by the test' | systemd-cat --identifier=postfix/smtp --priority=warning
mkdir -p /var/spool/postfix/deferred/1; echo '{PLANTED}' >/var/spool/postfix/deferred/1/1ABC
""", {"journalctl *": "there are no warnings"}, holds=("myhostname = ", "/deferred/1 20", "smtpd")),
    "postgresql": Case(["postgresql"], f"""
conf=$(echo /etc/postgresql/*/main)
echo "primary_conninfo = 'host=db user=bob password={PLANTED}'" >$conf/conf.d/standby.conf
echo 'host all all ::1/128 ldap ldapserver=l ldapbinddn="cn=bob" ldapbindpasswd="{PLANTED}"' >>$conf/pg_hba.conf
systemctl reload postgresql@15-main
cd /; runuser -u postgres -- psql -c "CREATE TABLE t (name text UNIQUE)"
for i in 1 2; do runuser -u postgres -- psql -c "INSERT INTO t VALUES ('{PLANTED}')"; done
runuser -u postgres -- psql -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()"
sleep 1; runuser -u postgres -- psql -c "SELECT '{PLANTED}'"
""", holds=("shared_buffers", "database system is ready", "log_statement", " postgres ")),
    "rauc": Case(["rauc", "rauc-service"], """
mkdir -p /etc/rauc; printf '[system]\\ncompatible=test\\nbootloader=noop\\n' >/etc/rauc/system.conf
""", {"rauc status *": "the container was booted from no slot"}),
    "redis": Case(["redis-server"], f"""
redis-cli set customer {PLANTED}
cat >>/etc/redis/redis.conf <<'END'
user bob on >{PLANTED} ~* +@all
  masterauth {PLANTED}
rename-command CONFIG {PLANTED}
END
""", holds=("\nport 6379", "\ndir /var/lib/redis", "redis_version:")),
    "resolved": Case(["systemd-resolved"], files("/etc/systemd/resolved.conf.d/test.conf") + """
systemctl restart systemd-resolved
"""),
    "rsyslog": Case(["rsyslog"], f"""
echo '#action(type="omelasticsearch" uid="bob" pwd="{PLANTED}")' >/etc/rsyslog.d/test.conf
"""),
    "samba": Case(["samba", "smbclient"]),
    "sensors": Case(["lm-sensors"], files("/etc/sensors.d/test.conf"), {
        **NO_KERNEL_LOG, "/sys/class/thermal/*": "this machine has none", "/sys/class/power_supply/*": "it has none",
        "sensors": "it has none", "ls *": "it has none"}),
    "services": Case([], f"""
mkdir -p /etc/systemd/system.conf.d; echo '[Manager]' >/etc/systemd/system.conf.d/test.conf
cat >/etc/systemd/system/shop.service <<'END'
[Service]
Environment=API_TOKEN={PLANTED}
ExecStart=/bin/sh -c 'sleep 1000 # --password={PLANTED}'
END
systemctl start shop
"""),
    "smart": Case(["smartmontools"], files("/var/lib/smartmontools/smartd.test.ata.state"), {
        "smartctl --scan": "a container has no disks"}),
    "ssh": Case(["openssh-server"], f"""
cp /etc/ssh/ssh_host_ed25519_key /etc/ssh/old.key
echo '{PLANTED}' >>/etc/ssh/old.key
""" + files("/etc/ssh/sshd_config.d/test.conf")),
    "strongswan": Case(["strongswan"], f"""
echo '192.0.2.1 192.0.2.2 : PSK "{PLANTED}"' >/etc/ipsec.secrets
systemctl restart strongswan-starter
"""),
    "time": Case(["systemd-timesyncd"], files("/etc/adjtime"), {"/proc/driver/rtc": "a container sees none"}),
    "timesyncd": Case(["systemd-timesyncd"], start_in_a_container("systemd-timesyncd")
                      + files("/etc/systemd/timesyncd.conf.d/test.conf")),
    "unattended-upgrades": Case(["unattended-upgrades"], files("/var/log/unattended-upgrades/unattended-upgrades.log")),
    "watchdog": Case(["watchdog"], lacks={**NO_KERNEL_LOG, "/sys/class/watchdog/*": "this machine has none"}),
    "wireguard": Case(["wireguard-tools"], f"""
mkdir -p /etc/wireguard
printf '[Interface]\\nPrivateKey = {PLANTED_KEY}\\nAddress = 192.0.2.1/24\\n' >/etc/wireguard/wg0.conf
printf '[Peer]\\nPublicKey = {PLANTED_KEY.replace("Pl4nted", "Another")}\\nPresharedKey = {PLANTED_KEY}\\n' \\
  >>/etc/wireguard/wg0.conf
systemctl start wg-quick@wg0
""", {"/sys/module/wireguard/version": "this kernel has none", "wg show all": "this kernel has none",
      "ip *": "this kernel has none"}, holds=("wg0.conf",)),
    "wpa_supplicant": Case(["wpasupplicant", "iw", "rfkill"], f"""
printf 'ctrl_interface=/run/wpa_supplicant\\nnetwork={{\\n  ssid="home"\\n  psk="{PLANTED}"\\n}}\\n' \\
  >/etc/wpa_supplicant/wpa_supplicant.conf
ip link add veth0 type veth peer name veth1
wpa_supplicant -B -i veth0 -D wired -c /etc/wpa_supplicant/wpa_supplicant.conf
""", {"/proc/net/wireless": "there is no radio", "iw *": "there is no radio", "rfkill": "there is no radio"}),
}
