# DNS records and the NAS export for the home estate.
terraform {
  required_version = ">= 1.6"

  required_providers {
    powerdns = {
      source  = "pan-net/powerdns"
      version = "~> 1.5"
    }
  }

  backend "local" {
    path = "/cache/tofu/home.tfstate"
  }
}

provider "powerdns" {
  server_url = var.pdns_url
}

resource "powerdns_record" "node" {
  for_each = var.nodes

  zone    = "home.arpa."
  name    = "${each.key}.home.arpa."
  type    = "A"
  ttl     = 300
  records = [each.value]
}

resource "powerdns_record" "web" {
  zone    = "home.arpa."
  name    = "www.home.arpa."
  type    = "CNAME"
  ttl     = 300
  records = ["home-1.home.arpa."]
}
