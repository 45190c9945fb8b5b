variable "pdns_url" {
  description = "PowerDNS API endpoint"
  type        = string
  default     = "http://dns.home.arpa:8081"
}

variable "nodes" {
  description = "Nomad clients by name and address"
  type        = map(string)
  default = {
    "home-1" = "192.168.10.11"
    "home-2" = "192.168.10.12"
  }
}
